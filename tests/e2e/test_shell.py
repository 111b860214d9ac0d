"""The shell end to end: hand-over, caller checks, navigation refusals, single instance."""

import json
import os
import socket
import ssl
import subprocess
import threading
import time

import harness

CLIENT_URL = "quenbrastile://localhost/client.html"

# Sends one command through the page's own bridge protocol and resolves with the raw reply.
INVOKE = """
const [cmd, args, done] = arguments;
const id = Math.floor(Math.random() * 1e9);
window.addEventListener('quenbrastile:reply', (e) => {
  const reply = JSON.parse(e.detail);
  if (reply.id === id) done(reply);
});
window.dispatchEvent(new CustomEvent('quenbrastile:invoke', {detail: JSON.stringify({id, cmd, args})}));
"""


def wait_for_workspace(app: harness.Session, timeout: float = 15) -> str:
    """Waits until the workspace window is the only window left; returns its handle."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        urls = {}
        for handle in app.handles():
            # A window that is closing can leave a request unanswered for a while; a short
            # timeout moves on to the next look instead of failing the test.
            try:
                app.call("POST", "/window", {"handle": handle}, timeout=5)
                urls[handle] = app.call("GET", "/url", timeout=5)
            except (harness.WebDriverError, OSError):
                pass
        if list(urls.values()) == [CLIENT_URL]:
            return next(iter(urls))
        time.sleep(0.1)
    raise AssertionError(f"the workspace did not replace the startup window: {urls}")


def invoke(app: harness.Session, cmd: str, args: dict | None = None) -> dict:
    return app.execute_async(INVOKE, cmd, args or {})


def test_startup_hands_over_to_the_workspace_window(app, display):
    wait_for_workspace(app)
    assert app.title() == "Quenbrastile"
    app.wait_until("return document.querySelector('#root') && document.querySelector('#root').childElementCount > 0")
    time.sleep(0.5)  # the first paint lands a little after the DOM is ready
    display.screenshot(harness.SCREENSHOTS / "workspace-after-hand-over.png")


def test_workspace_commands_follow_the_access_table(app):
    wait_for_workspace(app)
    not_granted = "This window is not allowed to use this action."
    # Each refusal is the exact sentence of the path that refused it: the access table for the
    # commands the workspace is not granted, the shell for an unknown name, argument decoding
    # for an action outside the six names (before the command runs).
    refused = [
        ("get_app_info", {}, not_granted),
        ("retry_connection", {}, not_granted),
        ("open_website", {}, not_granted),
        ("get_update_status", {}, not_granted),
        ("dismiss_update", {}, not_granted),
        ("no_such_command", {}, "Quenbrastile does not know this action."),
        ("desktop_action", {"action": "format-disk"}, "The details sent with this action could not be read."),
        ("desktop_action", {"action": "About"}, "The details sent with this action could not be read."),
    ]
    for cmd, args, sentence in refused:
        reply = invoke(app, cmd, args)
        assert reply["ok"] is False, (cmd, reply)
        assert reply["error"] == sentence, (cmd, args, reply)


def test_workspace_cannot_navigate_away(app):
    wait_for_workspace(app)
    app.execute("window.location.href = 'https://example.invalid/'")
    time.sleep(1)
    assert app.url() == CLIENT_URL


def test_workspace_policy_blocks_inline_script_and_foreign_images(app):
    wait_for_workspace(app)
    result = harness.probe_policy(app, "https://images.example.invalid/x.png")
    assert result["ran"] is False
    assert "script-src-elem" in result["violations"] or "script-src" in result["violations"]
    assert "img-src" in result["violations"]


def test_second_start_hands_over_to_the_running_instance(app, display, env):
    handle = wait_for_workspace(app)
    second = harness.run_app_on_bus(display, env)
    assert second.returncode == 0, second.stderr
    assert app.handles() == [handle]


def test_without_a_display_start_up_fails_with_its_line(env):
    variables = env.variables(":0")
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        variables.pop(name, None)
    ran = subprocess.run([str(harness.APP)], env=variables, capture_output=True, text=True, timeout=60)
    assert ran.returncode == 101, (ran.returncode, ran.stderr)
    lines = ran.stderr.strip().splitlines()
    assert lines == ["Quenbrastile desktop failed to start: no display could be opened"], ran.stderr


def test_a_web_data_folder_that_cannot_be_made_leaves_the_startup_window_offline(display, env):
    # A file where the workspace's web data folder belongs: the workspace cannot open, but the
    # program starts and the startup page says so, with Retry.
    env.app_data.mkdir(parents=True, exist_ok=True)
    (env.app_data / "webview-client").write_text("in the way")
    session = harness.Session(display, env)
    try:
        session.wait_until("return document.querySelector('#startup-status').dataset.state === 'offline'",
                           timeout=30)
        assert session.text("#startup-status") == "Quenbrastile could not open the workspace. Please try again."
        assert session.url() == "quenbrastile://localhost/index.html"
        assert len(session.handles()) == 1
    finally:
        session.close()


class SilentService:
    """Takes TLS connections on the service's port, reads the requests and never answers, so
    every request of the program stays in flight until its own deadline (tens of seconds)."""

    def __init__(self, port: int = 47831):
        certs = harness.ROOT / "build" / "dev-certs"
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(str(certs / "server.pem"), str(certs / "server.key"))
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        deadline = time.monotonic() + 90
        while True:
            try:
                self.listener.bind(("127.0.0.1", port))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(1)
        self.listener.listen(16)
        self.requests = 0
        self.targets = []
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._hold, args=(raw,), daemon=True).start()

    def _hold(self, raw: socket.socket) -> None:
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
            head = conn.recv(65536)
            if head:
                with self.lock:
                    self.requests += 1
                    self.targets.append(head.split(b" ", 2)[1].decode(errors="replace"))
                    self.held.append(conn)
        except OSError:
            pass

    def answer_update_checks(self) -> None:
        """Answers the update checks held so far: no update."""
        with self.lock:
            for target, conn in zip(self.targets, self.held):
                if target.startswith("/api/desktop/update/"):
                    conn.sendall(b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")

    def close(self) -> None:
        # A thread blocked in accept() keeps a closed listener's port bound; shutting the
        # listener down first wakes it, so the next test can take the port at once.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            for conn in self.held:
                conn.close()


def is_startup(w: harness.TopWindow) -> bool:
    return w.title == "Quenbrastile" and not w.resizable


def is_workspace(w: harness.TopWindow) -> bool:
    return w.title == "Quenbrastile" and w.resizable


def test_closing_the_last_window_ends_the_program_while_requests_hang(display, env, x11):
    silent = SilentService()
    wrapper = harness.run_app(display, env)
    try:
        harness.app_pid(wrapper)
        # The hand-over is over (the workspace is the only window left) and the workspace has
        # asked the service for something (with the relay's 40-second deadline) that will not
        # be answered.
        def service_asked() -> bool:
            with silent.lock:
                return any(target.startswith("/api/") for target in silent.targets)

        def workspace_alone(windows):
            ours = [w for w in windows if w.title == "Quenbrastile"]
            return ours[0] if len(ours) == 1 and is_workspace(ours[0]) and service_asked() else None

        workspace = x11.wait_until(workspace_alone, 60, "the workspace alone, with a request in flight")
        # One close ends the program. The guard is generous and still far below the requests'
        # own deadlines: the program cancels them rather than waiting for them.
        x11.request_close(workspace)
        try:
            wrapper.wait(20)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program did not end after its last window closed: {x11.windows()}") from None
        assert wrapper.returncode == 0, wrapper.stderr.read()
    finally:
        harness.stop_app(wrapper)
        silent.close()


def stalled_keyring_wrapper(env: harness.Environment, command: list[str]) -> list[str]:
    """Runs command in a private D-Bus session whose Secret Service never answers: asking for it
    starts a process that never takes the name, so every call waits until that process gives up
    (20 s), far beyond the program's wait for its key store."""
    services = env.root / "bus-services"
    services.mkdir(exist_ok=True)
    (services / "org.freedesktop.secrets.service").write_text(
        "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 20\n")
    config = env.root / "bus.conf"
    config.write_text(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
    return ["dbus-run-session", f"--config-file={config}", "--", *command]


def test_closing_the_startup_window_during_the_hand_over_ends_the_program_without_opening_another(
        display, env, x11):
    # The hand-over waits for the update check, which the service holds; the account state's
    # build waits for a key store that never answers (reading the session file asks it), so it
    # is still under way for two seconds after start-up. The startup window closes once while
    # the hand-over waits; once it is gone the check ends ("no update"), and the hand-over
    # would open the workspace while the build is still being awaited. Nothing may open, on
    # any thread.
    env.app_data.mkdir(parents=True, exist_ok=True)
    (env.app_data / "desktop-auth-session.bin").write_bytes(b"QBDP\x01\x02" + bytes(24 + 16) + b"sealed session")
    silent = SilentService()
    wrapper = subprocess.Popen(stalled_keyring_wrapper(env, [str(harness.APP)]), env=env.variables(display.name),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        startup = x11.wait_for_window(is_startup, what="startup window")
        # The page asks for the hand-over as its script starts, about when its first paint
        # reaches the screen; a painted heading and a moment more mean the request is under way.
        deadline = time.monotonic() + 30
        while len(x11.grab(startup, (0, 290, startup.width, 1)).colours(step=1)) <= 5:
            assert time.monotonic() < deadline, "the startup page was never painted"
            time.sleep(0.01)
        time.sleep(0.3)
        with silent.lock:
            assert any(t.startswith("/api/desktop/update/") for t in silent.targets), silent.targets
        x11.request_close(startup)
        x11.wait_until(lambda windows: all(w.id != startup.id for w in windows), 10, "the startup window to close")
        silent.answer_update_checks()
        closed = time.monotonic()
        seen_after_close = []
        while wrapper.poll() is None and time.monotonic() - closed < 30:
            try:
                seen_after_close += [w for w in x11.windows() if w.title == "Quenbrastile" and w.id != startup.id]
            except Exception:  # a window may vanish while it is being looked at
                pass
            time.sleep(0.02)
        assert wrapper.poll() is not None, f"the program did not end after its only window closed: {x11.windows()}"
        assert wrapper.returncode == 0, wrapper.stderr.read()
        assert not seen_after_close, f"a window opened after the last one closed: {seen_after_close}"
        # The update check is the only request: no workspace ever asked for anything.
        with silent.lock:
            assert not [t for t in silent.targets if not t.startswith("/api/desktop/update/")], silent.targets
    finally:
        harness.stop_app(wrapper)
        silent.close()
