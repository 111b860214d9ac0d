#!/usr/bin/env python3
"""How fast the party chat shows what happens to the party, in the real app.

Starts the service stand-in (which also plays the realtime service) and the app under Xvfb
through WebDriver, signs in as a party member and opens the party's chat. The other member,
driven through the stand-in's API, then writes messages; the page notes the wall-clock time at
which each message first shows in the panel, and the stand-in stamps each message when it
stores it (the same clock: one machine).

1. Timed reads only: realtime switched off for the party, messages posted at random moments,
   not waiting for one another.
2. Live, after a reload with realtime switched on: each message is posted once the previous one
   showed. Its baseline, taken in the same run, is the stand-in's own answer to the read that a
   signal asks for: the same message list read over a kept-alive connection right after each
   message showed. The live path adds the signal, the page, the relay and the drawing to it.
3. The host removes the member once: the time from the removal to the closed-party sentence,
   split at the moment the stand-in revoked the member's realtime connection, against the
   removal request's own round trip.

Prints the median and the 95th percentile of each path and the ratios; asserts nothing.
Run from the repository: python3 bench/chat_live_bench.py [messages per path, at least 50]
"""

import http.client
import json
import random
import ssl
import statistics
import sys
import time
from datetime import datetime
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import harness  # noqa: E402
from test_community import COOKIE, api, go, page_has  # noqa: E402
from test_party_live import CLOSED, FALLBACK, LIVE, WATCH_PAGE, Party, arrival, sign_in_and_open_chat  # noqa: E402
from test_relay import CERTS, SERVICE, DevService  # noqa: E402


def epoch_ms(iso: str) -> float:
    """Milliseconds since the epoch of an ISO 8601 time the stand-in wrote."""
    return datetime.fromisoformat(iso.replace("Z", "+00:00")).timestamp() * 1000


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, round(share * (len(ordered) - 1))))
    return ordered[index]


class DirectReads:
    """The party's message list read straight from the stand-in as its host, over one kept-alive
    connection (the app's relay keeps its connection too)."""

    def __init__(self, party: Party):
        host, port = SERVICE.removeprefix("https://").split(":")
        context = ssl.create_default_context(cafile=str(CERTS / "ca.pem"))
        self.connection = http.client.HTTPSConnection(host, int(port), context=context, timeout=10)
        self.path = f"/api/lfg/posts/{party.id}/messages"
        self.headers = {"Accept": "application/json", "Cookie": f"{COOKIE}={party.host}"}
        self.read_ms()  # the connection's handshake is not part of a read

    def read_ms(self) -> float:
        start = time.perf_counter()
        self.connection.request("GET", self.path, headers=self.headers)
        response = self.connection.getresponse()
        body = response.read()
        elapsed = (time.perf_counter() - start) * 1000
        assert response.status == 200, body
        json.loads(body)
        return elapsed

    def close(self) -> None:
        self.connection.close()


def fallback_latencies(app: harness.Session, party: Party, count: int) -> list[float]:
    stamps = {}
    for i in range(count):
        body = f"fallback message {i}"
        stamps[body] = epoch_ms(party.say(body)["createdAt"])
        time.sleep(random.uniform(0.2, 1.6))
    return [arrival(app, body, timeout=30) - stamp for body, stamp in stamps.items()]


def live_latencies(app: harness.Session, party: Party, count: int) -> tuple[list[float], list[float]]:
    direct = DirectReads(party)
    latencies, reads = [], []
    try:
        for i in range(count):
            body = f"live message {i}"
            sent = party.say(body)
            latencies.append(arrival(app, body, timeout=10) - epoch_ms(sent["createdAt"]))
            reads.append(direct.read_ms())
            time.sleep(random.uniform(0.15, 0.4))
    finally:
        direct.close()
    return latencies, reads


def closure(app: harness.Session, party: Party) -> dict[str, float]:
    """Removes the member once; the times from the removal to the closed chat."""
    removed_at = time.time() * 1000
    start = time.perf_counter()
    status, _ = api("DELETE", f"/api/lfg/posts/{party.id}/members/{party.member_id}", token=party.host)
    request_ms = (time.perf_counter() - start) * 1000
    assert status == 200
    closed = arrival(app, CLOSED, timeout=30)
    revoked = [epoch_ms(e["at"]) for e in party.realtime()["log"] if e["kind"] == "revoked"]
    return {"request": request_ms, "closed": closed - removed_at,
            "revoked": (revoked[-1] - removed_at) if revoked else float("nan")}


def reopen_chat(app: harness.Session) -> None:
    """Reloads the workspace page and opens the party's chat again from the board."""
    app.execute("setTimeout(() => location.reload(), 0)")
    time.sleep(2)
    app.wait_until("return document.readyState === 'complete' && !!document.querySelector('.view-stack')",
                   timeout=30)
    app.execute(WATCH_PAGE)
    go(app, "queue")
    page_has(app, "Live party")
    app.wait_until(
        "const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Party chat'"
        " && !x.classList.contains('cq-chat-launcher')); if (!b) return false; b.click(); return true;",
        timeout=20)


def summary(name: str, values: list[float]) -> tuple[float, float]:
    median, p95 = statistics.median(values), percentile(values, 0.95)
    print(f"{name:>11} {len(values):>9} {median:10.0f} {p95:10.0f} {min(values):8.0f} {max(values):8.0f}")
    return median, p95


def main() -> None:
    count = max(50, int(sys.argv[1]) if len(sys.argv) > 1 else 50)
    env = harness.Environment()
    service = DevService(env.root)
    display = harness.Display()
    app = None
    try:
        app = harness.Session(display, env)
        party = Party(service)
        # Timed reads first: the removal at the end needs the live channel.
        service.call("POST", "/__test/parties/realtime", {"mode": "disabled"})
        sign_in_and_open_chat(app, party)
        page_has(app, FALLBACK, timeout=30)
        time.sleep(1)
        fallback = fallback_latencies(app, party, count)

        service.call("POST", "/__test/parties/realtime", {"mode": "enabled"})
        reopen_chat(app)
        page_has(app, LIVE, timeout=30)
        time.sleep(1)
        live, reads = live_latencies(app, party, count)
        closed = closure(app, party)

        print(f"{'path':>11} {'messages':>9} {'median ms':>10} {'p95 ms':>10} {'min ms':>8} {'max ms':>8}")
        read_median, read_p95 = summary("bare read", reads)
        live_median, live_p95 = summary("live", live)
        fallback_median, fallback_p95 = summary("fallback", fallback)
        print(f"live / bare read: median {live_median / read_median:.1f}x, p95 {live_p95 / read_p95:.1f}x")
        print(f"fallback / live: median {fallback_median / live_median:.1f}x, p95 {fallback_p95 / live_p95:.1f}x")
        print(f"removal to closed chat: {closed['closed']:.0f} ms ({closed['closed'] / closed['request']:.1f}x the "
              f"removal request's {closed['request']:.0f} ms); the stand-in revoked the connection after "
              f"{closed['revoked']:.0f} ms, the app closed the chat {closed['closed'] - closed['revoked']:.0f} ms later")
    finally:
        if app is not None:
            app.close()
        display.close()
        service.stop()
        env.remove()


if __name__ == "__main__":
    main()
