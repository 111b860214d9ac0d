#!/usr/bin/env python3
"""The road of one `desktop_request` as the page feels it, in the real app.

Starts the service stand-in with its benchmark answers (JSON arrays of small match records of
64 KiB, 1 MiB and 8 MiB at /api/matches/bench_*), starts the app under Xvfb through WebDriver
and times, inside the workspace page, from the moment a `desktop_request` is sent to the moment
the page holds the parsed value. Each round alternates with the curl command line fetching the
same URL from the same server; the figures are medians over the rounds, printed beside curl's
as a ratio. Run from the repository: python3 bench/e2e_request_bench.py [rounds]
"""

import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import harness  # noqa: E402
from test_shell import wait_for_workspace  # noqa: E402

# The dev build's service origin and the stand-in's test certificates.
SERVICE_PORT = 47831
SERVICE = f"https://127.0.0.1:{SERVICE_PORT}"
CERTS = ROOT / "build" / "dev-certs"

SIZES = [("64kib", "64 KiB"), ("1mib", "1 MiB"), ("8mib", "8 MiB")]

# Sends one desktop_request the way the page's bridge does and resolves with the time from the
# send to the parsed reply, the part of it the page spent parsing the reply text, and the number
# of records the page received.
TIMED_REQUEST = """
const [path, done] = arguments;
const id = 1e9 + Math.floor(Math.random() * 1e9);
const onReply = (event) => {
  const arrived = performance.now();
  const reply = JSON.parse(event.detail);
  if (reply.id !== id) return;
  const now = performance.now();
  window.removeEventListener('quenbrastile:reply', onReply);
  const body = reply.ok ? reply.value.body : null;
  done({elapsed: now - start, parse: now - arrived, ok: reply.ok,
        status: reply.ok ? reply.value.status : reply.error,
        records: Array.isArray(body) ? body.length : -1});
};
window.addEventListener('quenbrastile:reply', onReply);
const start = performance.now();
window.dispatchEvent(new CustomEvent('quenbrastile:invoke', {
  detail: JSON.stringify({id, cmd: 'desktop_request', args: {request: {method: 'GET', path}}})}));
"""


def start_service(data_dir: Path) -> subprocess.Popen:
    proc = subprocess.Popen(
        ["node", str(ROOT / "tools" / "dev-service" / "server.mjs"), "--port", str(SERVICE_PORT), "--data",
         str(data_dir / "data.json"), "--reset", "--bench"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    if not line.startswith("dev-service listening on "):
        proc.kill()
        raise SystemExit(f"the stand-in did not start: {line!r}")
    return proc


def curl_ms(url: str) -> float:
    start = time.perf_counter()
    subprocess.run(["curl", "-s", "-f", "-o", "/dev/null", "--cacert", str(CERTS / "ca.pem"), url], check=True)
    return (time.perf_counter() - start) * 1000


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    env = harness.Environment()
    service = start_service(env.root)
    display = harness.Display()
    app = None
    try:
        app = harness.Session(display, env)
        wait_for_workspace(app)
        print(f"{'answer':>8} {'app ms':>9} {'curl ms':>9} {'ratio':>7} {'page parse ms':>14}"
              f"   (median of {rounds} alternating rounds)")
        for name, label in SIZES:
            path = f"/api/matches/bench_{name}"
            # One untimed pass each warms the connection, the page's code and curl's files.
            app.execute_async(TIMED_REQUEST, path, timeout=60)
            curl_ms(SERVICE + path)
            app_runs, parse_runs, curl_runs = [], [], []
            for _ in range(rounds):
                result = app.execute_async(TIMED_REQUEST, path, timeout=60)
                if not result["ok"] or result["status"] != 200 or result["records"] <= 0:
                    raise SystemExit(f"the app did not fetch {path}: {result}")
                app_runs.append(result["elapsed"])
                parse_runs.append(result["parse"])
                curl_runs.append(curl_ms(SERVICE + path))
            app_median = statistics.median(app_runs)
            curl_median = statistics.median(curl_runs)
            print(f"{label:>8} {app_median:9.1f} {curl_median:9.1f} {app_median / curl_median:6.2f}x"
                  f" {statistics.median(parse_runs):14.1f}")
    finally:
        if app is not None:
            app.close()
        display.close()
        service.terminate()
        service.wait()
        env.remove()


if __name__ == "__main__":
    main()
