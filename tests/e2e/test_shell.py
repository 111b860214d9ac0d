"""The shell end to end: hand-over, caller checks, navigation refusals, single instance."""

import json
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
    refused = {
        "get_app_info": {},
        "retry_connection": {},
        "open_website": {},
        "get_update_status": {},
        "dismiss_update": {},
        "no_such_command": {},
    }
    for cmd, args in refused.items():
        reply = invoke(app, cmd, args)
        assert reply["ok"] is False, (cmd, reply)
        assert isinstance(reply["error"], str) and reply["error"].endswith("."), (cmd, reply)
    # An action outside the six names is refused by argument decoding, before the command runs.
    reply = invoke(app, "desktop_action", {"action": "format-disk"})
    assert reply["ok"] is False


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
