"""Runs the real app under Xvfb and drives its windows through WebKitWebDriver.

Every run gets its own X display, its own D-Bus session with an unlocked keyring (so the
Secret Service never prompts), and its own HOME and XDG folders, so runs never share state
with each other or with the developer's desktop.
"""

from __future__ import annotations

import base64
import dataclasses
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
APP = Path(os.environ.get("QB_APP", ROOT / "build" / "dev" / "quenbrastile"))
SCREENSHOTS = Path(os.environ.get("QB_E2E_SCREENSHOTS", ROOT / "build" / "e2e-screenshots"))
WEBDRIVER = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(RuntimeError):
    def __init__(self, status: int, payload: dict):
        value = payload.get("value", {}) if isinstance(payload, dict) else {}
        self.error = value.get("error", "") if isinstance(value, dict) else ""
        self.message = value.get("message", "") if isinstance(value, dict) else str(value)
        super().__init__(f"WebDriver {status}: {self.error}: {self.message}")


class Display:
    """An Xvfb server on a display number the server picks itself (-displayfd).

    -noreset: by default the server resets when its last client leaves, and refuses connections
    while it does; with one display shared by the whole session, the next test's first client
    could arrive just then."""

    def __init__(self, width: int = 1600, height: int = 1000):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-noreset", "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp"],
            pass_fds=(write_fd,),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"

    def screenshot(self, path: Path) -> Path:
        path.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-display", self.name, "-window", "root", str(path)], check=True)
        return path

    def close(self) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Environment:
    """Private HOME and XDG folders for one app run."""

    def __init__(self, keep: Path | None = None):
        self.root = Path(keep) if keep else Path(tempfile.mkdtemp(prefix="qb-e2e-"))
        self.home = self.root / "home"
        self.dirs = {
            "XDG_DATA_HOME": self.root / "data",
            "XDG_CONFIG_HOME": self.root / "config",
            "XDG_CACHE_HOME": self.root / "cache",
            "XDG_RUNTIME_DIR": self.root / "runtime",
        }
        for d in [self.home, *self.dirs.values()]:
            d.mkdir(parents=True, exist_ok=True)
        os.chmod(self.dirs["XDG_RUNTIME_DIR"], 0o700)

    @property
    def app_data(self) -> Path:
        return self.dirs["XDG_DATA_HOME"] / "com.quenbrastile.desktop"

    def variables(self, display: str) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_", "WAYLAND"))}
        env.update({k: str(v) for k, v in self.dirs.items()})
        env.update(QB_E2E_BUS_FILE=str(self.root / "bus-address"))
        env.update(HOME=str(self.home), DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                   LIBGL_ALWAYS_SOFTWARE="1", WEBKIT_DISABLE_COMPOSITING_MODE="1")
        return env

    def bus_address(self) -> str:
        """The D-Bus address of the session the first app run of this environment started."""
        return (self.root / "bus-address").read_text()

    def remove(self) -> None:
        shutil.rmtree(self.root, ignore_errors=True)


def session_bus_wrapper(command: list[str]) -> list[str]:
    """Runs command in a private D-Bus session whose keyring is created and unlocked first."""
    script = (
        "printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
        'if [ -n "$QB_E2E_BUS_FILE" ]; then printf %s "$DBUS_SESSION_BUS_ADDRESS" > "$QB_E2E_BUS_FILE"; fi; '
        'exec "$@"'
    )
    return ["dbus-run-session", "--", "sh", "-c", script, "sh", *command]


class Session:
    """One WebDriver session on the app: the driver starts the app and ends it."""

    def __init__(self, display: Display, env: Environment, args: list[str] | None = None, timeout: float = 30,
                 binary: Path | str | None = None):
        self.display = display
        self.env = env
        self.port = free_port()
        self.driver = subprocess.Popen(
            session_bus_wrapper([WEBDRIVER, f"--port={self.port}", "--host=127.0.0.1"]),
            env=env.variables(display.name),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        self.base = f"http://127.0.0.1:{self.port}"
        self._wait_for_driver()
        caps = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": str(binary or APP),
                                                 "args": ["--automation", *(args or [])]}
                }
            }
        }
        value = self._call("POST", "/session", caps, timeout=timeout)
        self.id = value["sessionId"]

    def _wait_for_driver(self) -> None:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                urllib.request.urlopen(self.base + "/status", timeout=1).read()
                return
            except (urllib.error.URLError, ConnectionError, OSError):
                time.sleep(0.05)
        raise RuntimeError("WebKitWebDriver did not start")

    def _call(self, method: str, path: str, body: dict | None = None, timeout: float = 30):
        data = None if body is None and method == "GET" else json.dumps(body or {}).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            raise WebDriverError(e.code, payload) from None

    def call(self, method: str, path: str, body: dict | None = None, timeout: float = 30):
        return self._call(method, f"/session/{self.id}{path}", body, timeout)

    # Windows -----------------------------------------------------------------------
    def handles(self) -> list[str]:
        return self.call("GET", "/window/handles")

    def switch_to(self, handle: str) -> None:
        self.call("POST", "/window", {"handle": handle})

    def title(self) -> str:
        return self.call("GET", "/title")

    def url(self) -> str:
        return self.call("GET", "/url")

    def wait_for_title(self, title: str, timeout: float = 10) -> str:
        """Switches to the first window whose page title is title, waiting for it to appear."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for handle in self.handles():
                try:
                    self.call("POST", "/window", {"handle": handle}, timeout=5)
                    if self.call("GET", "/title", timeout=5) == title:
                        return handle
                except (WebDriverError, OSError):
                    pass
            time.sleep(0.1)
        raise AssertionError(f"no window titled {title!r}")

    # Elements and scripts -----------------------------------------------------------
    def find(self, css: str) -> str:
        return self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT_KEY]

    def text(self, css: str) -> str:
        return self.call("GET", f"/element/{self.find(css)}/text")

    def attribute(self, css: str, name: str):
        return self.call("GET", f"/element/{self.find(css)}/attribute/{name}")

    def click(self, css: str) -> None:
        self.call("POST", f"/element/{self.find(css)}/click")

    def execute(self, script: str, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script: str, *args, timeout: float = 30):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)

    def wait_until(self, script: str, *args, timeout: float = 10):
        """Polls a script until it returns a truthy value; returns that value."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.execute(script, *args)
            if last:
                return last
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for: {script} (last value {last!r})")

    def screenshot(self, name: str) -> Path:
        png = base64.b64decode(self.call("GET", "/screenshot"))
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        path = SCREENSHOTS / f"{name}.png"
        path.write_bytes(png)
        return path

    # End ------------------------------------------------------------------------------
    def close(self) -> None:
        try:
            self._call("DELETE", f"/session/{self.id}", timeout=10)
        except (WebDriverError, OSError):
            pass
        self.stop_driver()

    def stop_driver(self) -> None:
        try:
            os.killpg(self.driver.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        try:
            self.driver.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(self.driver.pid, signal.SIGKILL)


def run_app(display: Display, env: Environment, args: list[str] | None = None) -> subprocess.Popen:
    """Starts the app directly (no WebDriver), inside its own D-Bus session."""
    return subprocess.Popen(
        session_bus_wrapper([str(APP), *(args or [])]),
        env=env.variables(display.name),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )


def run_app_on_bus(display: Display, env: Environment, args: list[str] | None = None) -> subprocess.CompletedProcess:
    """Starts the app again on the bus of an earlier run (a second start) and waits for it."""
    variables = env.variables(display.name)
    variables["DBUS_SESSION_BUS_ADDRESS"] = env.bus_address()
    return subprocess.run([str(APP), *(args or [])], env=variables, capture_output=True, timeout=30)


# X11 -----------------------------------------------------------------------------------
# Without a window manager, another X client can do what one would: find the app's top-level
# windows, move and resize them, and ask them to close. These helpers are that client.

@dataclasses.dataclass(frozen=True)
class TopWindow:
    id: int
    title: str
    x: int
    y: int
    width: int
    height: int
    resizable: bool

    @property
    def geometry(self) -> tuple[int, int, int, int]:
        return (self.x, self.y, self.width, self.height)


class Image:
    """Pixels of a window grab, as RGB rows."""

    def __init__(self, width: int, height: int, rgb: bytes):
        self.width = width
        self.height = height
        self.rgb = rgb

    def pixel(self, x: int, y: int) -> tuple[int, int, int]:
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def colours(self, step: int = 7) -> set[tuple[int, int, int]]:
        """The distinct colours on a sparse grid: enough to tell a painted page from a blank one."""
        return {self.pixel(x, y) for y in range(0, self.height, step) for x in range(0, self.width, step)}

    def save_png(self, path: Path) -> Path:
        path.parent.mkdir(parents=True, exist_ok=True)
        stride = self.width * 3
        raw = b"".join(b"\x00" + self.rgb[row * stride:(row + 1) * stride] for row in range(self.height))

        def chunk(kind: bytes, data: bytes) -> bytes:
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6))
                         + chunk(b"IEND", b""))
        return path


class X11:
    """A second client on the test display, standing in for the window manager."""

    def __init__(self, display: Display | str):
        from Xlib import display as xdisplay

        self.conn = xdisplay.Display(display.name if isinstance(display, Display) else display)
        self.root = self.conn.screen().root
        self.wm_protocols = self.conn.intern_atom("WM_PROTOCOLS")
        self.wm_delete_window = self.conn.intern_atom("WM_DELETE_WINDOW")

    def close(self) -> None:
        self.conn.close()

    def windows(self) -> list[TopWindow]:
        """The mapped top-level windows, bottom to top."""
        from Xlib import X, error

        found = []
        for w in self.root.query_tree().children:
            try:
                attributes = w.get_attributes()
                if attributes.map_state != X.IsViewable or attributes.override_redirect:
                    continue
                # A window a WebDriver session opened has no title of its own.
                title = w.get_full_text_property(self.conn.intern_atom("_NET_WM_NAME")) or w.get_wm_name() or ""
                g = w.get_geometry()
                hints = w.get_wm_normal_hints()
                fixed = bool(hints) and hints.min_width == hints.max_width == g.width and \
                    hints.min_height == hints.max_height == g.height
                found.append(TopWindow(w.id, str(title), g.x, g.y, g.width, g.height, not fixed))
            except (error.BadWindow, error.BadDrawable, error.BadMatch):
                continue  # it went away while we looked
        return found

    def wait_for_window(self, match, timeout: float = 30, what: str = "window") -> TopWindow:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for w in self.windows():
                if match(w):
                    return w
            time.sleep(0.02)
        raise AssertionError(f"no {what} appeared; windows: {self.windows()}")

    def wait_until(self, condition, timeout: float = 15, what: str = "condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = condition(self.windows())
            if value:
                return value
            time.sleep(0.02)
        raise AssertionError(f"timed out waiting for {what}; windows: {self.windows()}")

    def configure(self, window: TopWindow, x: int, y: int, width: int, height: int) -> None:
        self.conn.create_resource_object("window", window.id).configure(x=x, y=y, width=width, height=height)
        self.conn.sync()

    def raise_to_top(self, window: TopWindow) -> None:
        """Puts the window above the others; Xvfb keeps no hidden pixels, so a grab needs this."""
        from Xlib import X

        self.conn.create_resource_object("window", window.id).configure(stack_mode=X.Above)
        self.conn.sync()

    def request_close(self, window: TopWindow) -> None:
        """What a window manager sends when the user clicks the close button."""
        from Xlib import X
        from Xlib.protocol import event

        target = self.conn.create_resource_object("window", window.id)
        message = event.ClientMessage(window=target, client_type=self.wm_protocols,
                                      data=(32, [self.wm_delete_window, X.CurrentTime, 0, 0, 0]))
        target.send_event(message, event_mask=0)
        self.conn.sync()

    def grab(self, window: TopWindow, area: tuple[int, int, int, int] | None = None) -> Image:
        """The window's pixels, or those of area (x, y, width, height) inside it."""
        from Xlib import X

        x, y, width, height = area or (0, 0, window.width, window.height)
        target = self.conn.create_resource_object("window", window.id)
        shot = target.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF)
        data = shot.data if isinstance(shot.data, bytes) else shot.data.encode("latin-1")
        rgb = bytearray(width * height * 3)
        rgb[0::3] = data[2::4]
        rgb[1::3] = data[1::4]
        rgb[2::3] = data[0::4]
        return Image(width, height, bytes(rgb))


def app_pid(wrapper: subprocess.Popen, timeout: float = 10) -> int:
    """The app's own process id under the D-Bus session wrapper that run_app starts."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                stat = (entry / "stat").read_text()
                parent = int(stat.rsplit(")", 1)[1].split()[1])
                if parent == wrapper.pid and os.readlink(entry / "exe") == str(APP.resolve()):
                    return int(entry.name)
            except (OSError, ValueError, IndexError):
                continue
        time.sleep(0.02)
    raise AssertionError("the app process did not appear")


def stop_app(wrapper: subprocess.Popen) -> None:
    """Ends a run_app process group that a test left running."""
    if wrapper.poll() is not None:
        return
    try:
        os.killpg(wrapper.pid, signal.SIGTERM)
        wrapper.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(wrapper.pid, signal.SIGKILL)
        wrapper.wait(5)
    except ProcessLookupError:
        pass


# Adds an inline script and an image from image_url to the current page; resolves with whether
# the script ran and which policy directives reported a violation.
POLICY_PROBE = """
const [imageUrl, done] = arguments;
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
window.__inlineRan = false;
const s = document.createElement('script');
s.textContent = 'window.__inlineRan = true';
document.body.appendChild(s);
const img = new Image();
img.src = imageUrl;
document.body.appendChild(img);
setTimeout(() => done({ran: window.__inlineRan, violations}), 500);
"""


def probe_policy(session: Session, image_url: str) -> dict:
    return session.execute_async(POLICY_PROBE, image_url)


# Keyboard ------------------------------------------------------------------------------------
# Keys as WebDriver names them; the keyboard helpers below send them through the Actions API to
# whatever element has focus, as a user's keyboard would, without touching any element directly.
KEYS = {"Tab": "\ue004", "Enter": "\ue007", "Escape": "\ue00c", "Shift": "\ue008", "Space": " ",
        "ArrowDown": "\ue015", "ArrowUp": "\ue013", "ArrowLeft": "\ue012", "ArrowRight": "\ue014"}


def press_keys(session: Session, *keys: str, shift: bool = False) -> None:
    """Presses each named key (or single character) in turn, with Shift held when asked."""
    steps = [{"type": "keyDown", "value": KEYS["Shift"]}] if shift else []
    for key in keys:
        value = KEYS.get(key, key)
        steps += [{"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]
    if shift:
        steps.append({"type": "keyUp", "value": KEYS["Shift"]})
    session.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": steps}]})
    session.call("DELETE", "/actions")


def type_keys(session: Session, text: str) -> None:
    """Types text into the focused element, one key press per character."""
    press_keys(session, *text)


def tab_until(session: Session, predicate: str, *args, shift: bool = False, limit: int = 80) -> None:
    """Presses Tab (or Shift+Tab) until the script predicate, given the focused element as its
    first argument, holds; fails after limit presses."""
    check = f"const el = document.activeElement; const args = [...arguments]; return !!(({predicate}))(el, ...args);"
    for _ in range(limit):
        if session.execute(check, *args):
            return
        press_keys(session, "Tab", shift=shift)
    raise AssertionError(f"Tab never reached an element where {predicate} holds")
