"""Runs the real app under Xvfb and drives its windows through WebKitWebDriver.

Every run gets its own X display, its own D-Bus session with an unlocked keyring (so the
Secret Service never prompts), and its own HOME and XDG folders, so runs never share state
with each other or with the developer's desktop.
"""

from __future__ import annotations

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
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
    """An Xvfb server on a display number the server picks itself (-displayfd)."""

    def __init__(self, width: int = 1600, height: int = 1000):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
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

    def __init__(self, display: Display, env: Environment, args: list[str] | None = None, timeout: float = 30):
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
                    "webkitgtk:browserOptions": {"binary": str(APP), "args": ["--automation", *(args or [])]}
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
                    self.switch_to(handle)
                    if self.title() == title:
                        return handle
                except WebDriverError:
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
