"""Startup cost of the app against the smallest GTK 3 + WebKitGTK program showing the same page.

Both programs run alternately under one Xvfb and one D-Bus session, each run with fresh HOME and
XDG folders, and are watched by the same outside probe, a second X client:

- mapped: time from spawning the process until a 640 by 620 window titled "Quenbrastile"
  is mapped;
- page:   time until the startup page is on screen (a strip through its heading shows text), or,
  for the app, until the hand-over closes the startup window if that comes first. The app
  hands over from the page's own script, so its page had loaded by then; nothing in the app
  waits for the first paint, and on a busy machine the window often closes unpainted.

At the "page" moment the probe reads VmRSS and VmHWM of the main process from
/proc/<pid>/status, and the summed VmRSS of its descendants (the web and network processes,
and for the app the sandbox around them).

The result is a ratio (app / baseline) of medians. It is never a pass/fail check.

Usage (see run_startup.sh): startup_bench.py APP BASELINE PAGE_FOLDER [RUNS]
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))

import harness  # noqa: E402


def status_kib(pid: int, field: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def descendants(pid: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(parent, []).append(int(entry.name))
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found


def is_startup(w: harness.TopWindow) -> bool:
    return w.title == "Quenbrastile" and (w.width, w.height) == (640, 620)


def measure(command: list[str], display: harness.Display, x11: harness.X11) -> dict:
    env = harness.Environment()
    variables = env.variables(display.name)
    variables["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    start = time.monotonic()
    process = subprocess.Popen(command, env=variables, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        window = x11.wait_for_window(is_startup, timeout=60, what="startup window")
        mapped = time.monotonic() - start
        how = "painted"
        while True:
            try:
                strip = x11.grab(window, (0, 290, window.width, 1))
            except Exception:
                how = "handed over"
                break
            if len(strip.colours(step=1)) > 5:
                break
            time.sleep(0.005)
        page = time.monotonic() - start
        rss, hwm = status_kib(process.pid, "VmRSS"), status_kib(process.pid, "VmHWM")
        others = sum(status_kib(p, "VmRSS") for p in descendants(process.pid) if Path(f"/proc/{p}").exists())
        return {"mapped": mapped, "page": page, "how": how, "rss": rss, "hwm": hwm, "children": others}
    finally:
        process.terminate()
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        # Wait until the window is gone, so the next run starts on an empty screen.
        try:
            x11.wait_until(lambda ws: not any(w.title == "Quenbrastile" for w in ws), 10)
        except AssertionError:
            pass
        env.remove()


def main() -> int:
    app, baseline, page_folder = sys.argv[1:4]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    display = harness.Display()
    x11 = harness.X11(display)
    results: dict[str, list[dict]] = {"app": [], "baseline": []}
    try:
        # One unmeasured run of each warms the file cache for both alike.
        for command in ([app], [baseline, page_folder]):
            measure(command, display, x11)
        for i in range(runs):
            for name, command in (("app", [app]), ("baseline", [baseline, page_folder])):
                r = measure(command, display, x11)
                results[name].append(r)
                print(f"run {i + 1} {name:8} mapped {r['mapped']:.3f} s  page {r['page']:.3f} s ({r['how']})  "
                      f"VmRSS {r['rss'] / 1024:.0f} MiB  VmHWM {r['hwm'] / 1024:.0f} MiB  "
                      f"children {r['children'] / 1024:.0f} MiB", flush=True)
    finally:
        x11.close()
        display.close()

    def median(name: str, key: str) -> float:
        return statistics.median(r[key] for r in results[name])

    print()
    print(f"{'median':12}{'app':>12}{'baseline':>12}{'ratio':>8}")
    for key, unit, scale in (("mapped", "s", 1), ("page", "s", 1), ("rss", "MiB", 1024), ("hwm", "MiB", 1024),
                             ("children", "MiB", 1024)):
        a, b = median("app", key), median("baseline", key)
        print(f"{key + ' (' + unit + ')':12}{a / scale:12.3f}{b / scale:12.3f}{a / b:8.2f}")
    handed = sum(r["how"] == "handed over" for r in results["app"])
    print(f"\napp runs whose startup window closed before a paint was seen: {handed} of {runs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
