#!/usr/bin/env python3
"""Message-to-screen time of the party chat, live against fallback, in the real app.

Starts the service stand-in (which also plays the realtime service) and the app under Xvfb
through WebDriver, signs in as a party member and opens the party's chat. The other member,
driven through the stand-in's API, then writes messages; the page notes the wall-clock time at
which each message first shows in the panel, and the stand-in stamps each message when it
stores it (the same clock: one machine). First with the realtime channel live (each message is
posted once the previous one showed), then, after a reload with realtime switched off for the
party, on the chat's timed reads alone (messages posted at random moments, not waiting for one
another). Prints the median and the 95th percentile of each and their ratio.
Run from the repository: python3 bench/chat_live_bench.py [messages per path, at least 50]
"""

import random
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import harness  # noqa: E402
from test_community import go, page_has  # noqa: E402
from test_party_live import FALLBACK, LIVE, WATCH_PAGE, Party, arrival, epoch_ms, sign_in_and_open_chat  # noqa: E402
from test_relay import DevService  # noqa: E402


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, round(share * (len(ordered) - 1))))
    return ordered[index]


def live_latencies(app: harness.Session, party: Party, count: int) -> list[float]:
    latencies = []
    for i in range(count):
        body = f"live message {i}"
        sent = party.say(body)
        latencies.append(arrival(app, body, timeout=10) - epoch_ms(sent["createdAt"]))
        time.sleep(random.uniform(0.15, 0.4))
    return latencies


def fallback_latencies(app: harness.Session, party: Party, count: int) -> list[float]:
    stamps = {}
    for i in range(count):
        body = f"fallback message {i}"
        stamps[body] = epoch_ms(party.say(body)["createdAt"])
        time.sleep(random.uniform(0.2, 1.6))
    return [arrival(app, body, timeout=30) - stamp for body, stamp in stamps.items()]


def summary(name: str, values: list[float]) -> tuple[float, float]:
    median, p95 = statistics.median(values), percentile(values, 0.95)
    print(f"{name:>9} {len(values):>9} {median:10.0f} {p95:10.0f} {min(values):8.0f} {max(values):8.0f}")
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
        sign_in_and_open_chat(app, party)
        page_has(app, LIVE, timeout=30)
        time.sleep(1)
        live = live_latencies(app, party, count)

        # The same party again after a reload, with realtime switched off: timed reads only.
        service.call("POST", "/__test/parties/realtime", {"mode": "disabled"})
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
        page_has(app, FALLBACK, timeout=20)
        time.sleep(1)
        fallback = fallback_latencies(app, party, count)

        print(f"{'path':>9} {'messages':>9} {'median ms':>10} {'p95 ms':>10} {'min ms':>8} {'max ms':>8}")
        live_median, live_p95 = summary("live", live)
        fallback_median, fallback_p95 = summary("fallback", fallback)
        print(f"fallback / live: median {fallback_median / live_median:.1f}x, p95 {fallback_p95 / live_p95:.1f}x")
    finally:
        if app is not None:
            app.close()
        display.close()
        service.stop()
        env.remove()


if __name__ == "__main__":
    main()
