#!/usr/bin/env python3
"""Memory of the whole app at its idle workspace against Chromium in app mode showing the same
built page, measured in one run on one Xvfb display.

The figure is the proportional set size (Pss of /proc/<pid>/smaps_rollup) summed over a
process and all its descendants: for the app that is the main process, its web and network
processes and the sandbox launchers between them; for Chromium, the browser and its zygotes,
renderers and utility processes. Shared library pages are split between the processes that map
them, so the sums of two programs compare like with like.

The app is driven through WebKitWebDriver as the end-to-end tests drive it (their harness is
reused): against a fresh local service stand-in it looks up the demo Riot ID and waits on the
Overview. The built client page shown by Chromium from a plain HTTP server has no shell to talk
to, so it cannot look anything up; the app is therefore measured twice, at the same state the
page reaches in Chromium (the workspace with its lookup dialog, before any data) and at the
Overview with data, and the ratio is given for both.

    flock /tmp/qb-e2e.lock python3 bench/footprint.py [--app build/dev/quenbrastile ...] [--settle 8]

Several --app binaries are measured in turn (say the build before and after a change). The
environment of the end-to-end tests switches WebKit's compositing off; this script does not, so
each binary runs with the policy it chooses itself.

Chromium is not part of make check. Install it with: apt-get install -y chromium
"""

from __future__ import annotations

import argparse
import functools
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import harness  # noqa: E402
from test_community import go  # noqa: E402
from test_relay import DevService  # noqa: E402
from test_shell import wait_for_workspace  # noqa: E402
from test_workspace import LOOKUP, SET_SELECT  # noqa: E402

DEMO_RIOT_ID = "Vexa Lumen#EUW"
PAGES = ROOT / "build" / "dev" / "web-dist"


# Processes ------------------------------------------------------------------------------------
def children_map() -> dict[int, list[int]]:
    children: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry.name))
    return children


def tree(root: int) -> list[int]:
    children = children_map()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def pss_kib(pid: int) -> int:
    try:
        for line in (Path("/proc") / str(pid) / "smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def name_of(pid: int) -> str:
    try:
        return (Path("/proc") / str(pid) / "comm").read_text().strip()
    except OSError:
        return "?"


def measure(root: int) -> tuple[float, dict[str, float]]:
    """Total PSS in MiB of root and its descendants, and the share of each process name."""
    total = 0
    by_name: dict[str, float] = {}
    for pid in tree(root):
        kib = pss_kib(pid)
        total += kib
        by_name[name_of(pid)] = by_name.get(name_of(pid), 0) + kib / 1024
    return total / 1024, by_name


def find_descendant(root: int, exe: Path, timeout: float = 20) -> int:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid in tree(root):
            try:
                if os.readlink(f"/proc/{pid}/exe") == str(exe.resolve()):
                    return pid
            except OSError:
                continue
        time.sleep(0.1)
    raise RuntimeError(f"no process of {exe} under {root}")


def breakdown(by_name: dict[str, float]) -> str:
    big = sorted(((v, k) for k, v in by_name.items() if v >= 1), reverse=True)
    return ", ".join(f"{k} {v:.0f}" for v, k in big)


# The app --------------------------------------------------------------------------------------
class MachineEnvironment(harness.Environment):
    """The end-to-end environment without its switches for WebKit's compositing and Mesa."""

    def variables(self, display: str) -> dict[str, str]:
        env = super().variables(display)
        env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
        env.pop("LIBGL_ALWAYS_SOFTWARE", None)
        return env


def measure_app(app_binary: Path, display: harness.Display, settle: float, shots: Path) -> dict[str, tuple]:
    env = MachineEnvironment()
    results = {}
    session = harness.Session(display, env, timeout=60, binary=app_binary)
    try:
        wait_for_workspace(session, timeout=60)
        pid = find_descendant(session.driver.pid, app_binary)
        session.wait_until(f"return !!document.querySelector('{LOOKUP} input')", timeout=30)
        time.sleep(settle)
        results["lookup"] = measure(pid)
        display.screenshot(shots / f"footprint-{app_binary.name}-lookup.png")

        field = session.find(f'{LOOKUP} input[placeholder="GameName#TAG"]')
        session.call("POST", f"/element/{field}/value", {"text": DEMO_RIOT_ID})
        session.execute(SET_SELECT, LOOKUP, "Region", "euw1")
        session.execute("document.querySelector(arguments[0]).click()", f'{LOOKUP} button[type="submit"]')
        session.wait_until(f"return !document.querySelector('{LOOKUP}')", timeout=30)
        session.wait_until("return !!document.querySelector('.profile-hero .metric-value, .metric-card')",
                           timeout=30)
        time.sleep(settle)
        results["overview"] = measure(pid)
        display.screenshot(shots / f"footprint-{app_binary.name}-overview.png")
        look(session, display, shots / f"footprint-{app_binary.name}")
    finally:
        session.close()
        env.remove()
    return results


def look(session: harness.Session, display: harness.Display, prefix: Path) -> None:
    """Pictures to look at after the measurements: the Vorlith view twice, a second apart, so
    its celestial motion shows as a difference, and the match history scrolled down."""
    go(session, "vorlith")
    session.wait_until("return !!document.querySelector('.vorlith-view, .vorlith-waiting')", timeout=30)
    time.sleep(1.5)
    display.screenshot(Path(f"{prefix}-vorlith-1.png"))
    time.sleep(1)
    display.screenshot(Path(f"{prefix}-vorlith-2.png"))
    go(session, "history")
    session.wait_until("return document.querySelectorAll('.match-row').length > 0", timeout=30)
    session.execute("document.querySelectorAll('*').forEach((e) => {"
                    " if (e.scrollHeight > e.clientHeight + 50) e.scrollTop = 600; })")
    time.sleep(1)
    display.screenshot(Path(f"{prefix}-history-scrolled.png"))


# Chromium -------------------------------------------------------------------------------------
class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args) -> None:
        pass


def serve_pages() -> tuple[http.server.ThreadingHTTPServer, int]:
    handler = functools.partial(QuietHandler, directory=str(PAGES))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]


def measure_chromium(chromium: str, display: harness.Display, settle: float, shots: Path) -> tuple:
    server, port = serve_pages()
    profile = Path(tempfile.mkdtemp(prefix="qb-footprint-chromium-"))
    variables = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_", "WAYLAND"))}
    variables.update(DISPLAY=display.name, HOME=str(profile))
    # Chromium refuses to run as root with its sandbox; as another user it keeps it.
    sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []
    proc = subprocess.Popen(
        [chromium, f"--app=http://127.0.0.1:{port}/client.html", f"--user-data-dir={profile / 'data'}",
         "--no-first-run", "--no-default-browser-check", "--window-size=1280,800", *sandbox],
        env=variables, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        # The page is up when a renderer has been started and has settled.
        time.sleep(5 + settle)
        result = measure(proc.pid)
        display.screenshot(shots / "footprint-chromium.png")
        return result
    finally:
        os.killpg(proc.pid, 15)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", action="append", type=Path, help="the app binary (repeatable)")
    parser.add_argument("--settle", type=float, default=8, help="seconds of idle before each measurement")
    args = parser.parse_args()
    apps = args.app or [harness.APP]
    chromium = shutil.which("chromium")
    if chromium is None:
        print("footprint: Chromium is missing; install it with: apt-get install -y chromium", file=sys.stderr)
        return 2
    if not (PAGES / "client.html").exists():
        print(f"footprint: no built pages in {PAGES}; build the dev preset first", file=sys.stderr)
        return 2
    shots = harness.SCREENSHOTS
    shots.mkdir(parents=True, exist_ok=True)

    display = harness.Display(1600, 1000)
    scratch = Path(tempfile.mkdtemp(prefix="qb-footprint-"))
    service = DevService(scratch)
    try:
        measured = {app: measure_app(app, display, args.settle, shots) for app in apps}
        chromium_total, chromium_parts = measure_chromium(chromium, display, args.settle, shots)
    finally:
        service.stop()
        display.close()
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"Chromium --app, client.html from a local HTTP server (no shell, so no lookup): "
          f"{chromium_total:.0f} MiB PSS  [{breakdown(chromium_parts)}]")
    for app, states in measured.items():
        for state, label in (("lookup", "workspace with the lookup dialog, as Chromium shows it"),
                             ("overview", f"Overview of {DEMO_RIOT_ID} with data")):
            total, parts = states[state]
            print(f"{app}: {label}: {total:.0f} MiB PSS, {total / chromium_total:.2f}x Chromium"
                  f"  [{breakdown(parts)}]")
    print(f"goal: <= 0.65x Chromium; screenshots in {shots}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
