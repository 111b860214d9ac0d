#!/usr/bin/env python3
"""An evening with the app open, compressed: hours of real use played against the dev build and
the service stand-in, with every process of the app sampled as it goes.

The app runs under Xvfb, in its own D-Bus session with an unlocked keyring and private HOME/XDG
folders, driven through WebKitWebDriver, exactly as the end-to-end tests run it (their harness
is reused). The evening:

- a tracked profile (Vexa Lumen#EUW) whose recent sync is started again and again while the
  views are visited in turn, the match details dialog opened and closed, the history filters
  changed;
- the party board refreshed; a party joined; the party chat open while the other member (the
  stand-in's API, from a thread of this script) posts every few seconds, replies typed and sent,
  the panel minimized and opened again;
- realtime tokens that live ninety seconds (a renewal every minute), and once per simulated
  hour the realtime connection dropped, the handshake stalled, the channel denied, each put
  right after a while;
- the workspace sent to the background (another window takes the focus, chat messages raise
  desktop notifications on the app's own session bus) and brought back; the About window opened
  and closed; an optional update offered and put off with "Later";
- the service unreachable for a while (the stand-in stopped, then started again on the same
  data) and the session cookie renewed by the service.

Every 30 s it samples each process of the app (the main process and every descendant: the
WebKit web and network processes, the sandbox launchers): PSS from /proc/<pid>/smaps_rollup,
open descriptors and threads; the workspace page's DOM node count (and where the nodes are),
the page's uncaught errors (a listener installed through WebDriver) and the lines of the native
log. It checks the chat against the service each time: every message the other member posted
is shown exactly once and in order while it is among the party's last 100. It ends with the same
lookups and chat sends it timed at the start.

Figures are per simulated hour (--hours, default 4, played in --minutes, default 20), so runs of
different lengths compare. It writes build/soak/soak.csv, build/soak/events.csv and a plot
(--plot, default build/soak/soak.png), and prints the figures against their targets.

    python3 bench/soak.py [--minutes 20] [--hours 4] [--plot docs/soak.png]

The dev build's service origin is a fixed port (47831). Run as root, the script plays the
evening in a network namespace of its own (unshare), so the port cannot clash with end-to-end
tests running at the same time; otherwise take the e2e lock: flock /tmp/qb-e2e.lock python3 ...
matplotlib comes from Debian (python3-matplotlib); the script installs it when it is missing.
Not part of make check.
"""

from __future__ import annotations

import argparse
import csv
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

OUT = ROOT / "build" / "soak"
SAMPLE_EVERY = 30.0
RIOT_IDS = [("Vexa Lumen#EUW", "euw1"), ("Quiet Comet#NA1", "na1")]
HOST = {"email": "soak-host@quenbrastile.test", "password": "correct horse battery", "handle": "Soak_Host"}
MEMBER = {"email": "soak-member@quenbrastile.test", "password": "correct horse battery", "handle": "Soak_Member"}
PARTY_TITLE = "Evening party"
POSTED = re.compile(r"^evening (\d+)$")


# Setting up -----------------------------------------------------------------------------------
def set_out(folder: Path) -> None:
    """Where this run writes; runs of single activities side by side each need their own."""
    global OUT
    OUT = folder.resolve()


def ensure_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
        return
    except ImportError:
        pass
    print("soak: installing python3-matplotlib for the plot", flush=True)
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    subprocess.run([*sudo, "apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run([*sudo, "apt-get", "install", "-y", "-qq", "--no-install-recommends", "python3-matplotlib"],
                   check=True, env=env)


def with_debian_python(argv: list[str]) -> None:
    """GObject and Xlib bindings and matplotlib come from Debian: run under its interpreter."""
    debian = "/usr/bin/python3"
    if os.path.realpath(sys.executable) != os.path.realpath(debian) and os.path.exists(debian):
        os.execv(debian, [debian, *argv])


def in_own_network(argv: list[str]) -> None:
    """Runs this script again inside a network namespace with only a loopback interface, when it
    can: the fixed service port is then this run's alone."""
    if os.environ.get("QB_SOAK_NETNS") or "--shared-network" in argv or os.geteuid() != 0 \
            or not shutil.which("unshare") or not shutil.which("ip"):
        return
    # The X server's socket file is not in the network namespace: a private /tmp/.X11-unix keeps
    # another program's Xvfb from taking or removing this run's display (the sandboxed web
    # processes reach the display through that file).
    command = ["unshare", "--net", "--mount", "--", "sh", "-c",
               'mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && ip link set lo up && exec "$@"', "sh",
               sys.executable, *argv]
    os.environ["QB_SOAK_NETNS"] = "1"
    os.execvp(command[0], command)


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


def descendants(pid: int, children: dict[int, list[int]]) -> list[int]:
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def find_app(root_pid: int, binary: Path) -> int | None:
    children = children_map()
    for pid in descendants(root_pid, children):
        try:
            if os.readlink(f"/proc/{pid}/exe") == str(binary.resolve()):
                return pid
        except OSError:
            continue
    return None


def role_of(pid: int, app_pid: int) -> str:
    if pid == app_pid:
        return "main"
    try:
        name = Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "gone"
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    return name


def process_figures(pid: int) -> dict | None:
    try:
        pss = private = 0
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
            elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                private += int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        threads = len(os.listdir(f"/proc/{pid}/task"))
        return {"pss_kib": pss, "private_kib": private, "fds": fds, "threads": threads}
    except OSError:
        return None


def started_at(pid: int) -> int:
    """The process's start time in clock ticks since boot (field 22 of /proc/<pid>/stat)."""
    try:
        return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return 0


def sample_processes(app_pid: int) -> dict[str, dict]:
    """Figures per role; several processes of one role (two web processes) are added up. Each
    web process is also kept apart under "web:<pid>", so the workspace's own can be followed."""
    by_role: dict[str, dict] = {}
    for pid in descendants(app_pid, children_map()):
        figures = process_figures(pid)
        if figures is None:
            continue
        role = role_of(pid, app_pid)
        if role == "web":
            by_role[f"web:{pid}"] = {**figures, "count": 0, "started": started_at(pid)}
        into = by_role.setdefault(role, {"pss_kib": 0, "private_kib": 0, "fds": 0, "threads": 0, "count": 0})
        for key, value in figures.items():
            into[key] += value
        into["count"] += 1
    return by_role


def load_average() -> float:
    return float(Path("/proc/loadavg").read_text().split()[0])


# The app under WebDriver, with its native log kept ----------------------------------------------
def start_session(harness, display, env, log_path: Path):
    """harness.Session, but the driver's (and so the app's) standard error goes to a file: that is
    the native log the soak watches."""
    log = open(log_path, "ab")
    original = subprocess.Popen

    def popen(*args, **kwargs):
        if kwargs.get("stderr") is subprocess.DEVNULL and args and "--port=" in " ".join(map(str, args[0])):
            kwargs["stderr"] = log
        return original(*args, **kwargs)

    subprocess.Popen = popen
    try:
        return harness.Session(display, env, timeout=60)
    finally:
        subprocess.Popen = original


# Page scripts ----------------------------------------------------------------------------------
WATCH = """
if (window.__soak) return false;
window.__soak = {errors: []};
window.addEventListener('error', (e) => {
  window.__soak.errors.push(`${e.message} (${e.filename}:${e.lineno}:${e.colno})`);
});
window.addEventListener('unhandledrejection', (e) => {
  const r = e.reason;
  window.__soak.errors.push(`unhandled rejection: ${r && r.stack ? r.stack : String(r)}`);
});
return true;
"""

PAGE_FIGURES = """
const count = (sel) => { const n = document.querySelector(sel); return n ? n.getElementsByTagName('*').length + 1 : 0; };
const all = document.getElementsByTagName('*').length;
const chat = count('.cq-chat');
const views = count('.view-stack');
const dialogs = [...document.querySelectorAll('[role=dialog]')].reduce((a, d) => a + d.getElementsByTagName('*').length + 1, 0);
const bodies = [...document.querySelectorAll('.cq-chat-log .cq-bubble-body')].map((b) => b.textContent);
return {all, chat, views, dialogs, other: all - chat - views - dialogs,
        bubbles: bodies.length, bodies, errors: window.__soak ? window.__soak.errors.slice() : null,
        listenersProbe: typeof window.__soak, route: document.querySelector('.view-stack')?.dataset.route ?? null};
"""

CLICK_CSS = "const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;"

# Types into a field the way input does for the page: the value changes and an input event follows.
SET_FIELD = """
const [css, text] = arguments;
const field = document.querySelector(css);
if (!field) return null;
field.focus();
const prototype = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(prototype, 'value').set.call(field, text);
field.dispatchEvent(new Event('input', {bubbles: true}));
return field.value;
"""

TEXT = "return document.querySelector(arguments[0])?.textContent.replace(/\\s+/g, ' ').trim() ?? null"

# --probe: what can grow inside the page, counted from the moment this is installed (a debug
# wrapper installed through WebDriver; nothing of it is in the app). Listeners are kept per
# target, type and capture as the platform keeps them (the same function added twice is one),
# through weak references so the count itself holds nothing alive; a node's listeners count
# only while the node is in the document. Timers: intervals not cleared, timeouts not yet run.
# Bridge calls: invoke events whose reply event has not come.
PROBE = """
if (window.__probe) return false;
const p = window.__probe = {entries: [], intervals: new Set(), timeouts: new Set(), calls: new Map(), added: 0, removed: 0};
const add = EventTarget.prototype.addEventListener, remove = EventTarget.prototype.removeEventListener;
const key = (type, options) => type + (options === true || (options && options.capture) ? ':capture' : '');
const find = (target, k, listener) => p.entries.findIndex((e) => e.k === k && e.target.deref() === target && e.listener.deref() === listener);
EventTarget.prototype.addEventListener = function (type, listener, options) {
  const target = this ?? window;
  if (listener && find(target, key(type, options), listener) < 0) {
    p.added += 1;
    const entry = {target: new WeakRef(target), listener: new WeakRef(listener), k: key(type, options)};
    p.entries.push(entry);
    const signal = options && typeof options === 'object' ? options.signal : null;
    if (signal) add.call(signal, 'abort', () => { const i = p.entries.indexOf(entry); if (i >= 0) { p.entries.splice(i, 1); p.removed += 1; } });
  }
  return add.call(target, type, listener, options);
};
EventTarget.prototype.removeEventListener = function (type, listener, options) {
  const target = this ?? window;
  const i = find(target, key(type, options), listener);
  if (i >= 0) { p.entries.splice(i, 1); p.removed += 1; }
  return remove.call(target, type, listener, options);
};
const st = window.setTimeout, ct = window.clearTimeout, si = window.setInterval, ci = window.clearInterval;
window.setTimeout = function (f, ms, ...rest) {
  const id = st.call(window, (...a) => { p.timeouts.delete(id); return typeof f === 'function' ? f(...a) : undefined; }, ms, ...rest);
  p.timeouts.add(id); return id;
};
window.clearTimeout = function (id) { p.timeouts.delete(id); return ct.call(window, id); };
window.setInterval = function (...a) { const id = si.apply(window, a); p.intervals.add(id); return id; };
window.clearInterval = function (id) { p.intervals.delete(id); return ci.call(window, id); };
const head = /^\\{"id":(\\d+),(?:"cmd":"([^"]*)")?/;
add.call(window, 'quenbrastile:invoke', (e) => { const m = head.exec(e.detail); if (m) p.calls.set(m[1], m[2]); });
add.call(window, 'quenbrastile:reply', (e) => { const m = head.exec(e.detail); if (m) p.calls.delete(m[1]); });
return true;
"""

PROBE_FIGURES = """
const p = window.__probe;
if (!p) return null;
p.entries = p.entries.filter((e) => e.target.deref() !== undefined && e.listener.deref() !== undefined);
const byKind = {};
let nodes = 0, detached = 0;
for (const e of p.entries) {
  const t = e.target.deref();
  if (t instanceof Node && t !== document) { if (t.isConnected) nodes += 1; else detached += 1; continue; }
  const name = (t === window ? 'window' : t === document ? 'document' : t.constructor.name) + ' ' + e.k;
  byKind[name] = (byKind[name] || 0) + 1;
}
// Mounted Preact components: the render tree hangs from the root element's vnode.
let components = 0;
const root = [...document.body.children].find((el) => el.__k);
const walk = (v) => { if (!v) return; if (v.__c) components += 1; for (const c of v.__k || []) walk(c); };
if (root) walk(root.__k);
const calls = {};
for (const cmd of p.calls.values()) calls[cmd || '?'] = (calls[cmd || '?'] || 0) + 1;
return {other: byKind, nodes, detached, added: p.added, removed: p.removed, intervals: p.intervals.size,
        timeouts: p.timeouts.size, calls, components};
"""


class Evening:
    def __init__(self, args):
        import harness
        from test_community import api
        from test_relay import DevService

        self.args = args
        self.harness = harness
        self.api = api
        self.DevService = DevService
        self.total = args.minutes * 60.0
        self.hour = self.total / args.hours
        OUT.mkdir(parents=True, exist_ok=True)
        self.native_log = OUT / "native.log"
        self.native_log.write_bytes(b"")
        self.env = harness.Environment()
        self.data_dir = self.env.root
        self.events: list[tuple[float, str]] = []
        self.samples: list[dict] = []
        self.failures: list[str] = []
        self.chat_faults: list[str] = []
        self.posted: list[int] = []
        self.post_failures = 0
        self.lock = threading.Lock()
        self.outage_until = 0.0
        self.settle_until = 0.0
        self.stop_posting = threading.Event()
        self.reply = 0
        self.update_offered = False
        self.done_count: dict[str, int] = {}
        self.workspace_web = None
        self.start = time.monotonic()
        # Seconds since boot at the start, to place a process's start time in the run.
        self.boot_at_start = float(Path("/proc/uptime").read_text().split()[0])

    # Service ---------------------------------------------------------------------------------
    def start_service(self, reset: bool) -> None:
        """Starts the stand-in on the dev build's port; after an outage on the same data (only the
        first start resets it). Its in-memory state (realtime key, tokens, settings) starts over,
        as a restarted service's would."""
        self.service = self.DevService.__new__(self.DevService)
        self.service.proc = None
        command = ["node", str(ROOT / "tools" / "dev-service" / "server.mjs"), "--port", "47831",
                   "--data", str(self.data_dir / "data.json"), *(["--reset"] if reset else [])]
        deadline = time.monotonic() + 90
        while True:
            with open(OUT / "service.log", "a") as errors:
                self.service.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=errors, text=True)
            line = self.service.proc.stdout.readline()
            if line.startswith("dev-service listening on "):
                # Its informational lines must not fill the pipe: read and drop them from now on.
                threading.Thread(target=self.service.proc.stdout.read, daemon=True).start()
                break
            self.service.stop()
            if time.monotonic() > deadline:
                raise RuntimeError("the service stand-in did not start")
            time.sleep(1)
        # Short-lived realtime tokens: a renewal every minute.
        self.call("POST", "/__test/realtime", {"tokenTtlSeconds": 90, "renewBeforeSeconds": 30})

    def call(self, method: str, path: str, body: dict | None = None):
        return self.service.call(method, path, body)

    # Bookkeeping -----------------------------------------------------------------------------
    def now(self) -> float:
        return time.monotonic() - self.start

    def event(self, name: str) -> None:
        self.events.append((self.now(), name))
        print(f"soak: {self.now():7.1f} s  {name}", flush=True)

    def attempt(self, name: str, action) -> None:
        try:
            action()
            self.done_count[name] = self.done_count.get(name, 0) + 1
        except Exception as error:  # the evening goes on; the failure is counted and shown
            message = f"{self.now():.0f} s {name}: {type(error).__name__}: {str(error)[:300]}"
            self.failures.append(message)
            print(f"soak: FAILED {message}", flush=True)
            self.recover()

    def recover(self) -> None:
        """After a failed step: back to the workspace window, no dialog open."""
        try:
            self.app.switch_to(self.workspace)
            self.app.execute(
                "document.querySelector('button[aria-label=\"Close match details\"]')?.click();"
                "document.querySelector('button[aria-label=\"Close Riot ID lookup\"]')?.click();")
        except Exception:
            pass

    # The other member --------------------------------------------------------------------------
    def poster(self) -> None:
        n = 0
        while not self.stop_posting.wait(self.args.post_every):
            try:
                status, _ = self.api("POST", f"/api/lfg/posts/{self.party}/messages", {"body": f"evening {n}"},
                                     token=self.host_token)
            except (OSError, urllib.error.URLError, ValueError):
                status = None
            if status == 201:
                with self.lock:
                    self.posted.append(n)
                n += 1
            else:
                self.post_failures += 1

    # Workspace actions -------------------------------------------------------------------------
    # WebDriver's element commands register every element they touch with the automation
    # session, which holds it (and a detached subtree it belongs to) in the web process for the
    # session's life. Over an evening that is a leak of the measurement, not of the app, so by
    # default clicks and typing go through scripts that hold nothing; --element-commands
    # restores the element path to show the difference.
    def click(self, css: str) -> None:
        if self.args.element_commands:
            self.app.click(css)
            return
        assert self.app.execute(CLICK_CSS, css), f"nothing to click at {css}"

    def type_into(self, css: str, text: str) -> None:
        if self.args.element_commands:
            field = self.app.find(css)
            self.app.call("POST", f"/element/{field}/clear")
            self.app.call("POST", f"/element/{field}/value", {"text": text})
            return
        assert self.app.execute(SET_FIELD, css, text) == text, f"could not type into {css}"

    def open_route(self, label: str) -> None:
        self.app.execute("document.querySelector(arguments[0]).click()",
                         f'nav[aria-label="Workspace"] [aria-label="{label}"]')
        self.app.wait_until("return document.querySelector('h1')?.textContent === arguments[0]", label, timeout=20)

    def look_up(self, riot_id: str, platform: str) -> float:
        from test_workspace import LOOKUP, SET_SELECT

        self.app.execute("document.querySelector('.profile-switcher').click()")
        self.app.wait_until(f"return !!document.querySelector('{LOOKUP} input')", timeout=20)
        self.type_into(f'{LOOKUP} input[placeholder="GameName#TAG"]', riot_id)
        self.app.execute(SET_SELECT, LOOKUP, "Region", platform)
        began = time.monotonic()
        self.click(f'{LOOKUP} button[type="submit"]')
        self.app.wait_until(
            f"return !document.querySelector('{LOOKUP}') && "
            "document.querySelector('.profile-hero h2')?.textContent === arguments[0]", riot_id, timeout=30)
        return time.monotonic() - began

    def send_reply(self) -> float:
        from test_community import click

        body = f"reply {self.reply}"
        self.reply += 1
        self.ensure_chat_open()
        self.type_into("#party-message", body)
        began = time.monotonic()
        click(self.app, "Send message", scope="#party-chat-panel")
        self.app.wait_until(
            "return [...document.querySelectorAll('.cq-chat-log .cq-bubble-own .cq-bubble-body')]"
            ".some((b) => b.textContent === arguments[0])", body, timeout=30)
        return time.monotonic() - began

    def ensure_chat_open(self) -> None:
        if not self.app.execute("return !!document.querySelector('#party-chat-panel:not([hidden])')"):
            self.app.execute("document.querySelector('.cq-chat-launcher').click()")
            self.app.wait_until("return !!document.querySelector('#party-chat-panel:not([hidden])')")

    def views_in_turn(self) -> None:
        for label in ("Overview", "Champion record", "Vorlith", "Dudod Izuzirezo", "Match history"):
            self.open_route(label)
            time.sleep(1)

    def sync_recent(self) -> None:
        self.open_route("Overview")
        self.app.wait_until("return !!document.querySelector('.sync-panel')", timeout=20)
        self.app.execute(
            "const b = [...document.querySelectorAll('.sync-panel button')]"
            ".find((x) => x.textContent.trim() === 'Update recent' && !x.disabled); b?.click(); return !!b;")

    def match_dialog_and_filters(self) -> None:
        from test_workspace import DIALOG, SET_SELECT

        self.open_route("Match history")
        self.app.wait_until("return document.querySelectorAll('.match-row').length > 0"
                            " && !document.querySelector('.history [role=status]')", timeout=30)
        self.click(".match-row")
        self.app.wait_until(f"return document.querySelectorAll('{DIALOG} .team-card').length >= 4", timeout=30)
        time.sleep(1)
        self.click('button[aria-label="Close match details"]')
        self.app.wait_until(f"return !document.querySelector('{DIALOG}')")
        best = str(1 + len(self.events) % 4)
        self.app.execute(SET_SELECT, ".history-filters", "Best placement", best)
        self.app.execute("[...document.querySelectorAll('.history-filters button')]"
                         ".find((b) => b.textContent.trim() === 'Apply').click()")
        self.app.wait_until("return document.querySelector('.history-range')?.textContent.startsWith('1–')"
                            " && !document.querySelector('.history [role=status]')", timeout=30)
        time.sleep(1)
        self.app.execute("[...document.querySelectorAll('.history-filters button')]"
                         ".find((b) => b.textContent.trim() === 'Clear').click()")

    def board_refresh(self) -> None:
        from test_community import click, go, page_has

        go(self.app, "queue")
        click(self.app, "Refresh")
        page_has(self.app, PARTY_TITLE, timeout=30)

    def collapse_and_expand(self) -> None:
        self.ensure_chat_open()
        self.app.execute("document.querySelector('button[aria-label=\"Minimize chat\"]').click()")
        self.app.wait_until("return !!document.querySelector('#party-chat-panel[hidden]')")
        time.sleep(self.args.post_every * 1.5)  # messages arrive while it is minimized
        self.ensure_chat_open()

    # Disruptions -------------------------------------------------------------------------------
    def realtime_drop(self) -> None:
        self.call("POST", "/__test/realtime/drop", {"postId": self.party})

    def realtime_setting(self, name: str, hold: float) -> None:
        self.call("POST", "/__test/realtime", {name: True})
        self.busy_for(hold)
        self.call("POST", "/__test/realtime", {name: False})

    def outage(self, hold: float) -> None:
        self.outage_until = self.now() + hold + 60
        self.service.stop()
        self.busy_for(hold)
        self.start_service(reset=False)
        self.settle_until = self.now() + 45

    def renew_cookie(self) -> None:
        self.call("POST", "/__test/sessions/renew", {"email": MEMBER["email"]})

    def background(self, hold: float) -> None:
        from test_community import workspace_window

        before = len(self.notifications.notifies())
        self.focus.away()
        self.app.wait_until("return !document.hasFocus()", timeout=10)
        self.busy_for(hold)
        window = workspace_window(self.x11)
        self.focus.to(window)
        self.app.wait_until("return document.hasFocus()", timeout=10)
        raised = len(self.notifications.notifies()) - before
        self.event(f"notifications raised while in the background: {raised}")

    def about_and_update(self) -> None:
        from test_shell import invoke
        from test_updates import ABOUT_TITLE, UPDATE_TITLE

        reply = invoke(self.app, "desktop_action", {"action": "about"})
        assert reply["ok"] is True, reply
        about = self.app.wait_for_title(ABOUT_TITLE, timeout=20)
        try:
            time.sleep(1)
            if self.update_offered:
                # "Later" holds for the rest of the run; the About window's check is all there is.
                self.click("#check-button")
                time.sleep(3)
                return
            # An optional release appears; the About check offers it in the Update window. The
            # installer is served tampered, so that even an installation nobody asked for cannot
            # end the evening; "Later" puts the offer off.
            self.call("DELETE", "/__test/updates")
            self.call("POST", "/__test/updates/release", {"kind": "optional", "version": "1.0.0"})
            self.call("POST", "/__test/updates/installer", {"tampered": True})
            self.click("#check-button")
            self.app.wait_for_title(UPDATE_TITLE, timeout=30)
            self.update_offered = True
            self.app.wait_until("const b = document.getElementById('later-button');"
                                " return !!b && !b.hidden && !b.disabled", timeout=60)
            try:
                self.click("#later-button")
            except self.harness.WebDriverError as e:
                if e.error != "no such window":
                    raise
            time.sleep(1)
        finally:
            self.call("DELETE", "/__test/updates")
            self.close_window(ABOUT_TITLE)
            self.app.switch_to(self.workspace)
        del about

    def close_window(self, title: str) -> None:
        window = self.x11.wait_for_window(lambda w: w.title == title, timeout=10, what=title)
        self.x11.request_close(window)
        self.x11.wait_until(lambda ws: not any(w.title == title for w in ws), timeout=15, what=f"{title} closed")

    def busy_for(self, seconds: float) -> None:
        """Keeps using the app (chat replies, sampling) while a disruption lasts."""
        until = self.now() + seconds
        while self.now() < until:
            self.maybe_sample()
            time.sleep(min(2.0, max(0.0, until - self.now())))

    # Sampling ----------------------------------------------------------------------------------
    def maybe_sample(self) -> None:
        if self.now() >= self.next_sample:
            self.sample()
            self.next_sample += SAMPLE_EVERY

    def sample(self) -> None:
        at = self.now()
        processes = sample_processes(self.app_pid)
        page = probe = None
        try:
            current = self.app.call("GET", "/window", timeout=10)
            self.app.switch_to(self.workspace)
            self.app.execute(WATCH)
            page = self.app.execute(PAGE_FIGURES)
            if self.args.probe:
                probe = self.app.execute(PROBE_FIGURES)
            if current != self.workspace:
                self.app.switch_to(current)
        except Exception as error:
            self.failures.append(f"{at:.0f} s sample of the page: {error}")
        log_lines = len(self.native_log.read_bytes().splitlines())
        row = {"t": at, "load": load_average(), "log_lines": log_lines}
        for role in ("main", "web", "network"):
            figures = processes.get(role, {})
            row[f"{role}_pss_kib"] = figures.get("pss_kib", 0)
            row[f"{role}_private_kib"] = figures.get("private_kib", 0)
            row[f"{role}_count"] = figures.get("count", 0)
        webs = {int(r.split(":")[1]): f for r, f in processes.items() if r.startswith("web:")}
        processes = {r: f for r, f in processes.items() if not r.startswith("web:")}
        # The workspace's web process is the one that served the first sample; any other web
        # process (the About or Update window's, or one WebKit keeps) is listed apart.
        if getattr(self, "workspace_web", None) is None and webs:
            self.workspace_web = min(webs, key=lambda pid: webs[pid]["started"])
        own = webs.get(getattr(self, "workspace_web", None), {})
        row["ws_web_pss_kib"] = own.get("pss_kib", 0)
        row["ws_web_private_kib"] = own.get("private_kib", 0)
        extra = {pid: f for pid, f in webs.items() if pid != getattr(self, "workspace_web", None)}
        ticks = os.sysconf("SC_CLK_TCK")
        row["extra_web"] = " ".join(f"{pid} from {f['started'] / ticks - self.boot_at_start:.0f} s: {f['pss_kib'] // 1024} MiB"
                                    for pid, f in sorted(extra.items()))
        row["other_pss_kib"] = sum(f["pss_kib"] for r, f in processes.items() if r not in ("main", "web", "network"))
        row["pss_kib"] = sum(f["pss_kib"] for f in processes.values())
        row["private_kib"] = sum(f["private_kib"] for f in processes.values())
        row["fds"] = sum(f["fds"] for f in processes.values())
        row["threads"] = sum(f["threads"] for f in processes.values())
        row["processes"] = sum(f["count"] for f in processes.values())
        row["done"] = json.dumps(self.done_count, sort_keys=True)
        if self.args.probe and probe:
            row["probe_window"] = json.dumps(probe["other"], sort_keys=True)
            row["probe_nodes"] = probe["nodes"]
            row["probe_detached"] = probe["detached"]
            row["probe_intervals"] = probe["intervals"]
            row["probe_timeouts"] = probe["timeouts"]
            row["probe_calls"] = json.dumps(probe["calls"], sort_keys=True)
            row["probe_components"] = probe["components"]
        if page:
            for key in ("all", "chat", "views", "dialogs", "other", "bubbles"):
                row[f"dom_{key}"] = page[key]
            row["page_errors"] = len(page["errors"] or [])
            row["route"] = page["route"]
            self.page_errors = page["errors"] or []
            self.check_chat(page["bodies"], at)
        self.samples.append(row)
        print(f"soak: {at:7.1f} s  sample: PSS {row['pss_kib'] / 1024:.1f} MiB (main {row['main_pss_kib'] / 1024:.1f},"
              f" web {row['web_pss_kib'] / 1024:.1f}, network {row['network_pss_kib'] / 1024:.1f}),"
              f" fds {row['fds']}, threads {row['threads']}, DOM {row.get('dom_all')}, bubbles {row.get('dom_bubbles')},"
              f" load {row['load']:.1f}; workspace web {row['ws_web_pss_kib'] / 1024:.1f} MiB"
              f" (private {row['ws_web_private_kib'] / 1024:.1f}), other web [{row['extra_web']}]", flush=True)
        if self.args.probe and probe:
            print(f"soak:            probe: listeners {probe['other']} on nodes {probe['nodes']} (detached"
                  f" {probe['detached']}), added {probe['added']} removed {probe['removed']}; intervals"
                  f" {probe['intervals']}, timeouts {probe['timeouts']}; calls waiting {probe['calls']};"
                  f" components {probe['components']}", flush=True)

    def check_chat(self, bodies: list[str], at: float) -> None:
        """The other member's messages in the panel: each once, in order, none missing of those
        among the party's last 100 (the newest may still be on their way)."""
        shown = [int(m.group(1)) for b in bodies if (m := POSTED.match(b))]
        if len(set(shown)) != len(shown):
            self.chat_faults.append(f"{at:.0f} s: a message is shown twice: {shown}")
        if shown != sorted(shown):
            self.chat_faults.append(f"{at:.0f} s: messages out of order: {shown}")
        try:
            status, answer = self.api("GET", f"/api/lfg/posts/{self.party}/messages", token=self.host_token)
        except (OSError, urllib.error.URLError, ValueError):
            return
        if status != 200:
            return
        stored = [int(m.group(1)) for x in answer["messages"] if (m := POSTED.match(x["body"]))]
        if not stored or not shown:
            return
        # Everything the panel shows from the first stored one on must be exactly the stored run.
        in_window = [n for n in shown if n >= stored[0]]
        expected = stored[:len(in_window)] if in_window else []
        if in_window != expected:
            self.chat_faults.append(f"{at:.0f} s: panel {in_window[:5]}…{in_window[-5:]} against stored "
                                    f"{expected[:5]}…{expected[-5:]}")
        missing = [n for n in stored if n not in set(shown)]
        if missing and self.now() > self.settle_until and self.now() > self.outage_until:
            # The newest can be on their way: a timed read (10 s) or a signal behind.
            late = [n for n in missing if n < stored[-1] - max(4, int(15 / self.args.post_every) + 1)]
            if late:
                self.chat_faults.append(f"{at:.0f} s: stored messages not shown: {late[:10]}")

    # The evening -------------------------------------------------------------------------------
    def setup(self) -> None:
        from test_community import close_lookup, go, page_has, type_into, click
        from test_notifications import Focus, NotificationServer
        from test_shell import wait_for_workspace

        self.start_service(reset=True)
        self.display = self.harness.Display()
        self.app = start_session(self.harness, self.display, self.env, self.native_log)
        self.workspace = wait_for_workspace(self.app, timeout=60)
        self.app_pid = find_app(self.app.driver.pid, self.harness.APP)
        assert self.app_pid, "the app process was not found under the driver"
        self.x11 = self.harness.X11(self.display)
        window = self.x11.wait_until(
            lambda ws: next((w for w in ws if w.title == "Quenbrastile" and w.resizable), None), timeout=30,
            what="the workspace window")
        self.x11.configure(window, 40, 40, 1280, 820)
        self.notifications = NotificationServer(self.env.bus_address())
        self.focus = Focus(self.x11)
        self.app.execute(WATCH)
        if self.args.probe:
            self.app.execute(PROBE)

        # The other member hosts a party; this member (in the app) signs in, asks to join and is accepted.
        status, host = self.api("POST", "/__test/accounts", {**HOST, "emailVerified": True, "signIn": True})
        assert status == 201, host
        self.host_token = host["sessionToken"]
        status, member = self.api("POST", "/__test/accounts", {**MEMBER, "emailVerified": True, "signIn": True})
        assert status == 201, member
        status, posted = self.api("POST", "/api/lfg/posts", {
            "title": PARTY_TITLE, "message": "All evening", "platform": "eun1", "language": "English",
            "partySize": 2, "playersNeeded": 1, "expiresInMinutes": 120}, token=self.host_token)
        assert status == 201, posted
        self.party = posted["post"]["id"]

        close_lookup(self.app)
        go(self.app, "account")
        type_into(self.app, "input[name=email]", MEMBER["email"])
        type_into(self.app, "input[name=password]", MEMBER["password"])
        click(self.app, "Sign in", scope="form")
        page_has(self.app, f"{MEMBER['email']} · Email verified", timeout=30)
        status, asked = self.api("POST", f"/api/lfg/posts/{self.party}/request", {"message": "joining"},
                                 token=member["sessionToken"])
        assert status == 201, asked
        status, accepted = self.api("POST", f"/api/lfg/requests/{asked['request']['id']}", {"decision": "ACCEPT"},
                                    token=self.host_token)
        assert status == 200, accepted
        self.board_refresh()
        click(self.app, "Party chat")
        self.app.wait_until("return !!document.querySelector('#party-chat-panel:not([hidden])')")
        page_has(self.app, "Live chat connected", timeout=40)
        self.event("party joined, chat live")

    def timed(self) -> dict:
        """The same lookups and sends at the start and at the end; medians of three each."""
        lookups = [self.look_up(*RIOT_IDS[i % 2]) for i in range(1, 4)]  # Quiet, Vexa, Quiet
        lookups.append(self.look_up(*RIOT_IDS[0]))  # back to the tracked profile (not counted)
        sends = [self.send_reply() for _ in range(3)]
        return {"lookup": statistics.median(lookups[:3]), "send": statistics.median(sends),
                "lookups": lookups[:3], "sends": sends}

    def play(self) -> None:
        self.setup()
        self.next_sample = self.now()
        self.sample()
        # A run of chosen activities (--only) attributes growth; the timed actions would add
        # lookups and sends of their own, so such a run leaves them out.
        untimed = {"lookup": 1.0, "send": 1.0}
        if self.args.only:
            self.look_up(*RIOT_IDS[0])  # the tracked profile the views show
        self.opening = self.timed() if not self.args.only else untimed
        self.event(f"opening: lookup {self.opening['lookup'] * 1000:.0f} ms, send {self.opening['send'] * 1000:.0f} ms")
        poster = threading.Thread(target=self.poster, daemon=True)
        if not self.args.no_posts:
            poster.start()

        hour = self.hour
        # Within each simulated hour, the disruptions at these shares of it, each held for a while.
        hold = max(8.0, min(30.0, hour * 0.08))
        plan = [
            (0.10, "drop", "realtime connection dropped", self.realtime_drop),
            (0.22, "stall", "realtime handshake stalled", lambda: self.realtime_setting("stallHandshake", hold)),
            (0.38, "deny", "realtime channel denied", lambda: self.realtime_setting("denyChannel", hold)),
            (0.52, "outage", "service unreachable", lambda: self.outage(hold)),
            (0.66, "cookie", "session cookie renewed", self.renew_cookie),
            (0.76, "background", "workspace in the background", lambda: self.background(hold)),
            (0.88, "about", "About and an optional update put off", self.about_and_update),
        ]
        routine = [
            ("views", "views visited", self.views_in_turn),
            ("reply", "reply sent", self.send_reply),
            ("match", "match details and filters", self.match_dialog_and_filters),
            ("sync", "recent sync started", self.sync_recent),
            ("board", "party board refreshed", self.board_refresh),
            ("chat", "chat minimized and opened", self.collapse_and_expand),
            ("reply", "reply sent", self.send_reply),
        ]
        if self.args.only:
            # One activity (or a few) played over and over, every other left out: what each
            # costs the web process. A disruption named here is played back to back too.
            chosen = set(self.args.only.split(","))
            unknown = chosen - {key for _, key, _, _ in plan} - {key for key, _, _ in routine} - {"idle"}
            assert not unknown, f"no such activity: {', '.join(sorted(unknown))}"
            routine = [(key, name, act) for key, name, act in routine if key in chosen]
            routine += [(key, name, act) for _, key, name, act in plan if key in chosen]
            plan = []
        plan = [(share, name, act) for share, _, name, act in plan]
        routine = [(name, act) for _, name, act in routine]
        done = set()
        step = 0
        end = self.total - 20  # leaves time for the closing measurements
        while self.now() < end:
            self.maybe_sample()
            hour_index = int(self.now() // hour)
            share = (self.now() % hour) / hour
            due = [(s, name, act) for s, name, act in plan if share >= s and (hour_index, s) not in done]
            if due:
                s, name, act = due[0]
                done.add((hour_index, s))
                self.event(name)
                self.attempt(name, act)
                continue
            if not routine:
                self.busy_for(2.0)
                continue
            name, act = routine[step % len(routine)]
            step += 1
            self.attempt(name, act)
            time.sleep(1)
        self.stop_posting.set()
        if poster.is_alive():
            poster.join(self.args.post_every + 15)
        self.sample()
        self.closing = self.timed() if not self.args.only else untimed
        self.event(f"closing: lookup {self.closing['lookup'] * 1000:.0f} ms, send {self.closing['send'] * 1000:.0f} ms")
        time.sleep(max(5.0, self.args.post_every * 3))
        self.sample()

    def close(self) -> None:
        self.stop_posting.set()
        for part in ("focus", "notifications", "x11"):
            try:
                getattr(self, part).close()
            except Exception:
                pass
        if hasattr(self, "app"):
            self.app.close()
        if hasattr(self, "display"):
            self.display.close()
        if hasattr(self, "service"):
            self.service.stop()
        self.env.remove()

    # Figures -----------------------------------------------------------------------------------
    def report(self) -> bool:
        with open(OUT / "soak.csv", "w", newline="") as f:
            keys = sorted({k for row in self.samples for k in row}, key=lambda k: (k != "t", k))
            writer = csv.DictWriter(f, fieldnames=keys)
            writer.writeheader()
            writer.writerows(self.samples)
        with open(OUT / "events.csv", "w", newline="") as f:
            writer = csv.writer(f)
            writer.writerow(["t", "event"])
            writer.writerows([(f"{t:.1f}", name) for t, name in self.events])
        self.plot()

        per_hour = self.args.hours / self.total * 3600  # real seconds to simulated hours
        rows = self.samples
        after = [r for r in rows if r["t"] >= self.hour]
        ok = True

        def line(name, value, target, good):
            nonlocal ok
            ok = ok and good
            print(f"  {name:<44} {value:<28} {target:<22} {'ok' if good else 'MISSED'}")

        def slope(key):
            """Least-squares growth of key per simulated hour over the samples after the first hour."""
            if len(after) < 3:
                return 0.0
            xs = [r["t"] / self.hour for r in after]
            ys = [r[key] for r in after]
            mx, my = statistics.fmean(xs), statistics.fmean(ys)
            den = sum((x - mx) ** 2 for x in xs)
            return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else 0.0

        print()
        print(f"soak: {self.args.minutes:g} min played as {self.args.hours:g} simulated hours "
              f"({self.hour:.0f} s each), {len(rows)} samples, machine load "
              f"{min(r['load'] for r in rows):.1f}–{max(r['load'] for r in rows):.1f} "
              f"(median {statistics.median(r['load'] for r in rows):.1f}) on {os.cpu_count()} cores")
        print(f"  {'figure':<44} {'value':<28} {'target':<22}")
        growth = slope("pss_kib") / 1024
        line("PSS growth of the whole app after hour 1", f"{growth:+.2f} MiB/h", "< 2 MiB/h", growth < 2)
        # PSS splits shared pages among every process that maps them, the WebKit processes of
        # other programs on the machine included, so it moves when they come and go; the private
        # memory (Private_Clean + Private_Dirty) is this app's alone.
        print(f"    private memory (USS) of the whole app      {slope('private_kib') / 1024:+.2f} MiB/h "
              f"({after[0]['private_kib'] / 1024 if after else 0:.1f} → {rows[-1]['private_kib'] / 1024:.1f} MiB)")
        for role in ("main", "web", "network"):
            print(f"    {role:<42} {slope(role + '_pss_kib') / 1024:+.2f} MiB/h "
                  f"({after[0][role + '_pss_kib'] / 1024 if after else 0:.1f} → {rows[-1][role + '_pss_kib'] / 1024:.1f} MiB)")
        span = max(1e-9, (after[-1]["t"] - after[0]["t"]) / self.hour) if after else 0
        for key, name in (("fds", "open descriptors"), ("threads", "threads")):
            values = [r[key] for r in after] or [r[key] for r in rows]
            drift = slope(key) * span
            # Fewer is fine (WebKit ends idle threads under memory pressure); a rising trend is not.
            line(f"{name} after hour 1", f"{min(values)}–{max(values)} (trend {drift:+.1f})", "flat",
                 drift <= max(4.0, 0.05 * statistics.fmean(values)))
        line("DOM nodes after hour 1", *self.dom_bounded(after or rows))
        errors = getattr(self, "page_errors", [])
        line("uncaught page errors", str(len(errors)), "0", not errors)
        for error in errors[:10]:
            print(f"    {error}")
        for what in ("lookup", "send"):
            ratio = self.closing[what] / self.opening[what]
            line(f"closing {what} / opening (medians of 3)",
                 f"{self.closing[what] * 1000:.0f} / {self.opening[what] * 1000:.0f} ms = {ratio:.2f}x", "≤ 1.2x",
                 ratio <= 1.2)
        line("the other member's messages, once and in order", f"{len(self.posted)} posted, {len(self.chat_faults)} faults",
             "0 faults", not self.chat_faults)
        for fault in self.chat_faults[:10]:
            print(f"    {fault}")
        print(f"  native log: {rows[-1]['log_lines']} lines ({self.native_log}); steps that failed: {len(self.failures)};"
              f" posts refused while the service was away: {self.post_failures}")
        for failure in self.failures[:20]:
            print(f"    {failure}")
        print(f"  per simulated hour (end of each): " + "; ".join(
            f"h{h + 1} {self.at_hour(h + 1, 'pss_kib') / 1024:.1f} MiB/{self.at_hour(h + 1, 'fds')} fds/"
            f"{self.at_hour(h + 1, 'threads')} thr/{self.at_hour(h + 1, 'dom_all')} nodes"
            for h in range(int(self.args.hours))))
        print(f"  files: {OUT / 'soak.csv'}, {OUT / 'events.csv'}, {self.args.plot}")
        del per_hour
        return ok

    def dom_bounded(self, rows: list[dict]) -> tuple[str, str, bool]:
        """The page's nodes by area. The views' nodes depend on the route a sample found open, so
        each route is compared with itself; the chat is bounded by the messages it keeps."""
        rows = [r for r in rows if "dom_all" in r]
        if not rows:
            return "no samples", "bounded", False
        grows = []
        by_route: dict[str, list[int]] = {}
        for r in rows:
            by_route.setdefault(r.get("route") or "-", []).append(r["dom_views"])
        for route, counts in by_route.items():
            if counts[-1] > counts[0] * 1.1 + 50:
                grows.append(f"view {route} {counts[0]}→{counts[-1]}")
        bubbles = max(r["dom_bubbles"] for r in rows)
        if bubbles > 100:
            grows.append(f"chat holds {bubbles} messages")
        per_bubble = max((r["dom_chat"] - 40) / max(1, r["dom_bubbles"]) for r in rows)
        if per_bubble > 8:
            grows.append(f"chat {per_bubble:.1f} nodes per message")
        others = [r["dom_other"] for r in rows]
        if others[-1] > others[0] * 1.1 + 50:
            grows.append(f"outside the views and chat {others[0]}→{others[-1]}")
        dialogs = [r["dom_dialogs"] for r in rows]
        value = f"{min(r['dom_all'] for r in rows)}–{max(r['dom_all'] for r in rows)}, ≤{bubbles} msgs"
        self.dom_growth = grows
        return value, "bounded", not grows and max(dialogs) < 2000

    def at_hour(self, h: int, key: str):
        target = h * self.hour
        row = min(self.samples, key=lambda r: abs(r["t"] - target))
        return row.get(key, 0)

    def plot(self) -> None:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        hours = [r["t"] / self.hour for r in self.samples]
        fig, (top, bottom) = plt.subplots(2, 1, figsize=(12, 8), sharex=True, gridspec_kw={"height_ratios": [3, 1]})
        for key, label in (("pss_kib", "whole app"), ("web_pss_kib", "web process"), ("main_pss_kib", "main process"),
                           ("network_pss_kib", "network process"), ("other_pss_kib", "sandbox helpers")):
            top.plot(hours, [r[key] / 1024 for r in self.samples], marker=".", label=label)
        top.plot(hours, [r["private_kib"] / 1024 for r in self.samples], color="black", linestyle=":",
                 label="whole app, private (USS)")
        top.set_ylabel("PSS (MiB)")
        top.set_title(f"Quenbrastile soak: {self.args.hours:g} simulated hours in {self.args.minutes:g} min "
                      f"(sample every {SAMPLE_EVERY:.0f} s)")
        kinds = {}
        for t, name in self.events:
            kind = name.split(":")[0]
            if kind.startswith(("opening", "closing", "party joined", "notifications raised")):
                continue
            colour = kinds.setdefault(kind, plt.cm.Dark2(len(kinds) % 8))
            top.axvline(t / self.hour, color=colour, alpha=0.5, linewidth=1, linestyle="--")
            bottom.axvline(t / self.hour, color=colour, alpha=0.5, linewidth=1, linestyle="--")
        handles, labels = top.get_legend_handles_labels()
        from matplotlib.lines import Line2D

        handles += [Line2D([0], [0], color=c, alpha=0.7, linestyle="--") for c in kinds.values()]
        labels += list(kinds)
        top.legend(handles, labels, fontsize=7, loc="upper left", ncol=2)
        top.grid(alpha=0.3)
        bottom.plot(hours, [r["fds"] for r in self.samples], label="descriptors")
        bottom.plot(hours, [r["threads"] for r in self.samples], label="threads")
        bottom.plot(hours, [r.get("dom_all", 0) / 10 for r in self.samples], label="DOM nodes / 10")
        bottom.set_xlabel("simulated hours")
        bottom.legend(fontsize=7, loc="upper left")
        bottom.grid(alpha=0.3)
        fig.tight_layout()
        Path(self.args.plot).parent.mkdir(parents=True, exist_ok=True)
        fig.savefig(self.args.plot, dpi=110)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--minutes", type=float, default=20, help="real length of the run")
    parser.add_argument("--hours", type=float, default=4, help="simulated hours the run stands for")
    parser.add_argument("--post-every", type=float, default=4, help="seconds between the other member's messages")
    parser.add_argument("--plot", default=str(OUT / "soak.png"))
    parser.add_argument("--shared-network", action="store_true", help="do not use a network namespace")
    parser.add_argument("--element-commands", action="store_true",
                        help="click and type through WebDriver element commands (which the session keeps alive)")
    parser.add_argument("--only", default="",
                        help="play only these activities, comma-separated, over and over (idle for none): "
                             "views, reply, match, sync, board, chat, drop, stall, deny, outage, cookie, "
                             "background, about")
    parser.add_argument("--no-posts", action="store_true", help="the other member posts nothing")
    parser.add_argument("--probe", action="store_true",
                        help="count the page's listeners, timers, waiting calls and components (a debug wrapper)")
    parser.add_argument("--out", default=str(OUT), help="folder for the samples, logs and default plot")
    args = parser.parse_args()
    if args.plot == str(OUT / "soak.png"):
        args.plot = str(Path(args.out) / "soak.png")
    set_out(Path(args.out))
    with_debian_python([str(Path(__file__).resolve()), *sys.argv[1:]])
    in_own_network([str(Path(__file__).resolve()), *sys.argv[1:]])
    ensure_matplotlib()
    import harness

    if not harness.APP.exists():
        print(f"soak: the app is not built at {harness.APP} (bash scripts/build.sh dev)", file=sys.stderr)
        return 2
    evening = Evening(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    finished = False
    try:
        evening.play()
        finished = True
    except Exception:
        import traceback

        traceback.print_exc()
    finally:
        evening.close()
    if not finished:
        print("soak: the evening stopped early; figures of what was sampled follow", file=sys.stderr)
        if len(evening.samples) < 2 or not hasattr(evening, "opening"):
            return 1
        evening.closing = getattr(evening, "closing", evening.opening)
    return 0 if evening.report() and finished else 1


if __name__ == "__main__":
    sys.exit(main())
