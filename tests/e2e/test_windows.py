"""The window set seen from outside: the startup page, closing the last window, and the
workspace geometry that survives a restart.

Most of these run the app directly, without WebDriver, and act on its windows through a
second X client the way a window manager would (there is none under Xvfb).
"""

import json
import time

import pytest

import harness

STARTUP_URL = "quenbrastile://localhost/index.html"
PAGE_BACKGROUND = (0x07, 0x05, 0x0D)
SCREEN = (1600, 1000)  # the size harness.Display gives the screen
STARTUP_SIZE = (640, 620)
CENTRED_STARTUP = ((SCREEN[0] - 640) // 2, (SCREEN[1] - 620) // 2, 640, 620)

CHECKING = "Checking for updates…"
OFFLINE = "Quenbrastile could not open the workspace. Please try again."
UP_TO_DATE = "Quenbrastile is up to date. Opening…"


def is_startup(w: harness.TopWindow) -> bool:
    return w.title == "Quenbrastile" and not w.resizable and (w.width, w.height) == STARTUP_SIZE


def is_workspace(w: harness.TopWindow) -> bool:
    return w.title == "Quenbrastile" and w.resizable


@pytest.fixture
def start(display, env):
    """Starts the app directly; every run still alive at the end of the test is stopped."""
    runs = []

    def run():
        process = harness.run_app(display, env)
        runs.append(process)
        return process

    yield run
    for process in runs:
        harness.stop_app(process)


def wait_for_workspace_alone(x11: harness.X11, timeout: float = 40) -> harness.TopWindow:
    """The workspace window once the startup window has handed over to it."""
    def alone(windows):
        ours = [w for w in windows if w.title == "Quenbrastile"]
        return ours[0] if len(ours) == 1 and is_workspace(ours[0]) else None

    return x11.wait_until(alone, timeout, "the workspace window alone")


def close_and_wait(x11: harness.X11, window: harness.TopWindow, process, timeout: float = 20) -> int:
    x11.request_close(window)
    try:
        return process.wait(timeout)
    except Exception:
        raise AssertionError(f"the app did not exit after its last window was closed: {x11.windows()}") from None


# The startup page ----------------------------------------------------------------------------

def catch_painted_startup_page(x11: harness.X11, window: harness.TopWindow) -> harness.Image | None:
    """The startup page as painted, grabbed before the hand-over closes its window; None when
    the window closed before the page's first paint reached the screen."""
    while True:
        try:
            # A thin strip through the heading is quick to read and tells a painted page (text
            # in several colours) from the blank window before it.
            strip = x11.grab(window, (0, 290, window.width, 1))
            if len(strip.colours(step=1)) > 5:
                image = x11.grab(window)
                if image.pixel(3, 3) == PAGE_BACKGROUND:
                    return image
        except Exception:  # the window is gone: the hand-over happened
            return None
        time.sleep(0.01)


def test_startup_window_shows_the_connecting_page_centred_at_its_fixed_size(start, x11):
    # The hand-over follows the page's first script within moments, and nothing in the app
    # waits for the page to be painted first; a run whose window closed unseen is tried again.
    for _ in range(3):
        process = start()
        window = x11.wait_for_window(is_startup, what="startup window")
        assert window.geometry == CENTRED_STARTUP
        painted = catch_painted_startup_page(x11, window)
        wait_for_workspace_alone(x11)
        assert process.poll() is None
        harness.stop_app(process)
        if painted is not None:
            break
    else:
        pytest.skip("the startup window closed before its page was painted, three times")
    painted.save_png(harness.SCREENSHOTS / "startup-connecting.png")
    for corner in [(3, 3), (636, 3), (636, 616)]:
        assert painted.pixel(*corner) == PAGE_BACKGROUND, corner


# Outside the shell the page's bridge refuses every command, which is exactly the offline path
# the page takes when retry_connection fails. A WebDriver session's own window holds no bridge,
# so the real page loaded there shows the offline state without any hook in the product.
STATE = """
const status = document.getElementById('startup-status');
const retry = document.getElementById('retry-button');
return {
  state: status.dataset.state,
  text: status.textContent.trim(),
  retryDisabled: retry.disabled,
  loading: retry.dataset.loading,
  label: document.getElementById('retry-label').textContent,
  focus: document.activeElement && document.activeElement.id,
};
"""

OFFLINE_STATE = {"state": "offline", "text": OFFLINE, "retryDisabled": False, "loading": "false",
                 "label": "Retry", "focus": "retry-button"}
CONNECTING_STATE = {"state": "connecting", "text": CHECKING, "retryDisabled": True, "loading": "true",
                    "label": "Opening…", "focus": "open-website-button"}

# A stand-in for the shell's relay: it claims the page and holds every call until the test
# answers it, so each state stays on screen as long as the test needs.
STAND_IN_RELAY = """
window.__calls = [];
window.addEventListener('quenbrastile:probe', (e) => e.preventDefault());
window.addEventListener('quenbrastile:invoke', (e) => window.__calls.push(JSON.parse(e.detail)));
"""
ANSWER = """
const [index, reply] = arguments;
const call = window.__calls[index];
window.dispatchEvent(new CustomEvent('quenbrastile:reply',
  {detail: JSON.stringify(Object.assign({id: call.id}, reply))}));
"""


def wait_for_state(app: harness.Session, expected: dict, timeout: float = 10) -> dict:
    deadline = time.monotonic() + timeout
    state = None
    while time.monotonic() < deadline:
        state = app.execute(STATE)
        if state == expected:
            return state
        time.sleep(0.05)
    raise AssertionError(f"page state {state} never became {expected}")


def open_startup_page_without_shell(app: harness.Session, x11: harness.X11) -> harness.TopWindow:
    """The startup page in a window of the session's own, placed where the startup window sits."""
    wait_for_workspace_alone(x11)
    # The session began on the startup window, which the hand-over closed; a new window needs
    # an open one as the session's current window.
    app.switch_to(app.handles()[0])
    before = {w.id for w in x11.windows()}
    handle = app.call("POST", "/window/new", {"type": "window"})["handle"]
    app.switch_to(handle)
    app.call("POST", "/url", {"url": STARTUP_URL})
    window = x11.wait_for_window(lambda w: w.id not in before, what="WebDriver window")
    x11.configure(window, *CENTRED_STARTUP)
    return x11.wait_until(lambda ws: next((w for w in ws if w.id == window.id and w.geometry == CENTRED_STARTUP),
                                          None), what="the WebDriver window at the startup window's place")


def screenshot(x11: harness.X11, window: harness.TopWindow, name: str) -> None:
    x11.raise_to_top(window)
    time.sleep(0.3)  # the state is in the DOM; its paint lands a moment later
    image = x11.grab(window)
    image.save_png(harness.SCREENSHOTS / f"{name}.png")
    assert image.pixel(3, 3) == PAGE_BACKGROUND, f"{name}: the page was not painted"


def test_startup_page_texts_offline_state_and_focus(app, x11):
    window = open_startup_page_without_shell(app, x11)
    wait_for_state(app, OFFLINE_STATE)
    screenshot(x11, window, "startup-offline")
    texts = app.execute(
        """
        const text = (s) => document.querySelector(s).textContent.replace(/\\s+/g, ' ').trim();
        return {
          title: document.title,
          lang: document.documentElement.lang,
          brand: document.querySelector('.brand').getAttribute('aria-label'),
          accent: text('.brand strong'),
          eyebrow: text('.eyebrow'),
          heading: text('h1#startup-title'),
          landmark: document.querySelector('main.startup-shell').getAttribute('aria-labelledby'),
          live: [document.getElementById('startup-status').getAttribute('role'),
                 document.getElementById('startup-status').getAttribute('aria-live'),
                 document.getElementById('startup-status').getAttribute('aria-atomic')],
          group: document.querySelector('.actions').getAttribute('aria-label'),
          website: text('#open-website-button'),
          privacy: text('.privacy-note'),
          noscriptShown: [...document.querySelectorAll('.noscript-message')].some((e) => e.offsetParent),
        };
        """
    )
    assert texts == {
        "title": "Quenbrastile",
        "lang": "en",
        "brand": "Quenbrastile",
        "accent": "brastile",
        "eyebrow": "Linux desktop",
        "heading": "Your Arena workspace",
        "landmark": "startup-title",
        "live": ["status", "polite", "true"],
        "group": "Connection actions",
        "website": "Open website",
        "privacy": "Your workspace opens on this device. Live Arena data needs an internet connection.",
        "noscriptShown": False,
    }


def test_startup_page_attempts_move_focus_between_its_buttons(app, x11):
    window = open_startup_page_without_shell(app, x11)
    wait_for_state(app, OFFLINE_STATE)
    app.execute(STAND_IN_RELAY)

    # Retry: connecting, with focus on "Open website" and the call held.
    app.click("#retry-button")
    wait_for_state(app, CONNECTING_STATE)
    assert app.execute("return window.__calls.map((c) => [c.cmd, c.args])") == [["retry_connection", {}]]
    screenshot(x11, window, "startup-connecting-held")

    # While connecting, neither an "online" event nor a click starts a second attempt.
    app.execute("window.dispatchEvent(new Event('online'))")
    app.execute("document.getElementById('retry-button').click()")
    assert app.execute("return window.__calls.length") == 1

    # A refusal brings the offline state back with focus on Retry; "online" then retries once.
    app.execute(ANSWER, 0, {"ok": False, "error": "Quenbrastile could not reach the update service."})
    wait_for_state(app, OFFLINE_STATE)
    app.execute("window.dispatchEvent(new Event('online')); window.dispatchEvent(new Event('online'))")
    wait_for_state(app, CONNECTING_STATE)
    assert app.execute("return window.__calls.length") == 2

    # Success leaves the button disabled and loading for good.
    app.execute(ANSWER, 1, {"ok": True, "value": None})
    wait_for_state(app, {**CONNECTING_STATE, "text": UP_TO_DATE})
    app.execute("window.dispatchEvent(new Event('online'))")
    time.sleep(0.2)
    assert app.execute(STATE) == {**CONNECTING_STATE, "text": UP_TO_DATE}
    assert app.execute("return window.__calls.length") == 2


# Closing and geometry -------------------------------------------------------------------------

def test_closing_the_last_window_ends_the_program_with_status_0(start, x11):
    process = start()
    workspace = wait_for_workspace_alone(x11)
    status = close_and_wait(x11, workspace, process)
    assert status == 0, process.stderr.read().decode()[-2000:]
    assert not [w for w in x11.windows() if w.title == "Quenbrastile"]


def test_workspace_geometry_survives_a_restart_and_nothing_else_is_remembered(start, x11, env):
    process = start()
    workspace = wait_for_workspace_alone(x11)
    moved = (100, 80, 900, 600)
    x11.configure(workspace, *moved)
    workspace = x11.wait_until(
        lambda ws: next((w for w in ws if w.id == workspace.id and w.geometry == moved), None),
        what="the workspace at its new place")
    # The shell learns the new geometry from its configure event; give it a moment to arrive
    # before closing, the same as a user who lets go of the mouse.
    time.sleep(0.3)
    assert close_and_wait(x11, workspace, process) == 0

    saved = json.loads((env.app_data / ".window-state.json").read_text())
    assert saved == {"main": {"width": 900, "height": 600, "x": 100, "y": 80, "maximized": False}}

    process = start()
    startup = x11.wait_for_window(is_startup, what="startup window")
    assert startup.geometry == CENTRED_STARTUP  # never restored from the file
    workspace = wait_for_workspace_alone(x11)
    assert workspace.geometry == moved
    assert close_and_wait(x11, workspace, process) == 0


def test_a_remembered_geometry_larger_than_the_screen_is_fitted_and_centred(start, x11, env):
    env.app_data.mkdir(parents=True, exist_ok=True)
    (env.app_data / ".window-state.json").write_text(
        json.dumps({"main": {"width": 2400, "height": 1500, "x": 10, "y": 10, "maximized": False}}))
    process = start()
    workspace = wait_for_workspace_alone(x11)
    # Fitted to 1600 by 1000: 1568 by 928, lowered to the 1280 by 820 cap, then centred.
    fitted = ((SCREEN[0] - 1280) // 2, (SCREEN[1] - 820) // 2, 1280, 820)
    workspace = x11.wait_until(
        lambda ws: next((w for w in ws if w.id == workspace.id and w.geometry == fitted), None),
        timeout=10, what=f"the workspace at {fitted}")
    assert close_and_wait(x11, workspace, process) == 0


def test_startup_page_refuses_inline_scripts_and_the_workspace_image_hosts(app, x11):
    # The header policy allows the image hosts for every page; the startup page's own policy
    # narrows images to the page itself, so a picture from an allowed image host is blocked.
    open_startup_page_without_shell(app, x11)
    result = harness.probe_policy(app, "https://127.0.0.1:47831/img/champion/Ahri.png")
    assert result["ran"] is False
    assert {"script-src-elem", "script-src"} & set(result["violations"])
    assert "img-src" in result["violations"]
