"""The updater end to end: the Update and About windows against the local service stand-in's
update endpoint and installer host (tools/dev-service/modules/updates.mjs).

The dev build checks https://updates.quenbrastile.test/... and downloads from
https://downloads.quenbrastile.test/...; its connect-to setting sends both to the stand-in on
port 47831. The installer the stand-in serves is a shell script that writes a marker file, so a
test can tell that the app started it.

The first group renders the built pages in the app's web view over a stand-in relay, one state
each, for screenshots and a check that every state fits its window; it needs only the page
bundle, not the native updater.
"""

import functools
import http.server
import json
import re
import shutil
import threading
import time

import pytest

import harness
from test_relay import DevService
from test_shell import invoke, wait_for_workspace

UPDATE_TITLE = "Desktop updates · Quenbrastile"
ABOUT_TITLE = "About Quenbrastile"
UPDATE_WINDOW = "Quenbrastile Update"
ABOUT_WINDOW = "About Quenbrastile"
CLIENT_URL = "quenbrastile://localhost/client.html"
UPDATE_URL = "quenbrastile://localhost/update.html"
ABOUT_URL = "quenbrastile://localhost/about.html"
# The page bundle the app under test embeds, written next to it by the build; a bundle from
# `npx vite build` in web/ serves when there is none.
WEB_DIST = next((d for d in [harness.APP.parent / "web-dist", harness.ROOT / "web" / "dist"]
                 if (d / "update.html").exists()), harness.APP.parent / "web-dist")
RUNNING_VERSION = "0.2.0-beta.2"


def publish(service: DevService, **release) -> dict:
    return service.call("POST", "/__test/updates/release", release)


def update_state(service: DevService) -> dict:
    return service.call("GET", "/__test/updates")


def wait_for(predicate, timeout: float = 15, what: str = "condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


# Everything the Update page shows that the tests compare, in one record.
UPDATE_PAGE = """
const text = (id) => document.getElementById(id).textContent.trim();
const button = (id) => {
  const b = document.getElementById(id);
  return b.hidden ? null : {label: b.textContent.trim(), disabled: b.disabled};
};
return {
  status: document.body.dataset.status || null,
  heading: text('update-heading'),
  summary: text('update-summary'),
  line: text('update-status'),
  error: document.getElementById('update-error').hidden ? null : text('update-error'),
  progress: document.getElementById('update-progress').hidden ? null : text('progress-message'),
  check: button('check-button'),
  install: button('install-button'),
  later: button('later-button'),
  close: button('close-button'),
};
"""


def update_page(app: harness.Session) -> dict:
    return app.execute(UPDATE_PAGE)


def urls(app: harness.Session) -> list[str]:
    """The page address of every window the app has open."""
    found = []
    for handle in app.handles():
        try:
            app.call("POST", "/window", {"handle": handle}, timeout=5)
            found.append(app.call("GET", "/url", timeout=5))
        except (harness.WebDriverError, OSError):
            pass
    return found


def wait_for_pages(app: harness.Session, expected: list[str], timeout: float = 15) -> None:
    """Waits until exactly these pages are open, in any order."""
    deadline = time.monotonic() + timeout
    found = []
    while time.monotonic() < deadline:
        found = urls(app)
        if sorted(found) == sorted(expected):
            return
        time.sleep(0.1)
    raise AssertionError(f"open pages {found}, expected {expected}")


def press_escape(app: harness.Session) -> None:
    key = "\ue00c"
    app.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})
    app.call("DELETE", "/actions")


def screenshot_window(x11: harness.X11, title: str, name: str) -> harness.Image:
    window = x11.wait_for_window(lambda w: w.title == title, what=f"the {title!r} window")
    x11.raise_to_top(window)
    time.sleep(0.4)
    image = x11.grab(window)
    image.save_png(harness.SCREENSHOTS / f"{name}.png")
    return image


# The built pages in the web view, one state each -----------------------------------------------

# Claims the page for the shell before its module runs and answers the status and app info
# reads from a table; every other command stays unanswered, so nothing moves on.
FAKE_SHELL = """
document.documentElement.setAttribute('data-quenbrastile-shell', '1');
const STATES = %s;
const APP_INFO = {name: 'Quenbrastile', version: '0.2.0-beta.2', channel: 'Public Beta',
  websiteUrl: 'https://quenbrastile.com', privacyUrl: 'https://quenbrastile.com/privacy'};
const state = STATES[new URLSearchParams(location.search).get('state')];
window.addEventListener('quenbrastile:invoke', (event) => {
  const {id, cmd} = JSON.parse(event.detail);
  const value = cmd === 'get_update_status' ? state : cmd === 'get_app_info' ? APP_INFO : undefined;
  if (value === undefined) return;
  setTimeout(() => window.dispatchEvent(new CustomEvent('quenbrastile:reply',
    {detail: JSON.stringify({id, ok: true, value})})), 0);
});
"""


def release(**overrides) -> dict:
    record = {"version": "1.0.0", "currentVersion": RUNNING_VERSION,
              "notes": "Faster history import.\nNew placement filters for the match history.",
              "pubDate": "2026-12-01T09:00:00Z", "forced": False, "forcedReasons": [],
              "minimumSupportedVersion": "0.0.0", "blocked": False, "mandatoryAfter": None}
    record.update(overrides)
    return record


def status(state: str, update=None, **overrides) -> dict:
    record = {"status": state, "update": update, "error": None, "downloaded": 0, "total": None,
              "canInstall": False}
    record.update(overrides)
    return record


FORCED = release(forced=True, blocked=True, minimumSupportedVersion="1.0.0",
                 forcedReasons=["below-minimum-version", "blocked-version", "mandatory-deadline"],
                 mandatoryAfter="2026-12-10T00:00:00Z")
PAGE_STATES = {
    "available": status("available", release(), canInstall=True),
    "required": status("available", FORCED, canInstall=True),
    "installing": status("installing", release(), downloaded=5_242_880, total=10_485_760),
    "failed": status("failed", release(), canInstall=True, downloaded=10_485_760, total=10_485_760,
                     error="The update could not be installed. Please try again."),
    "reconnect": status("failed", release(forced=True, minimumSupportedVersion="1.0.0",
                                          forcedReasons=["below-minimum-version"]),
                        error="Quenbrastile could not check for updates. Please try again."),
    "up-to-date": status("upToDate"),
}


@pytest.fixture
def page_site(tmp_path):
    """The built pages behind a local HTTP server, each with the stand-in relay loaded first."""
    if not (WEB_DIST / "update.html").exists():
        pytest.skip(f"the pages are not built in {WEB_DIST}")
    root = tmp_path / "site"
    shutil.copytree(WEB_DIST, root)
    (root / "fake-shell.js").write_text(FAKE_SHELL % json.dumps(PAGE_STATES))
    for page in ["update.html", "about.html"]:
        html = (root / page).read_text()
        (root / f"shell-{page}").write_text(html.replace("<script", '<script src="/fake-shell.js"></script><script', 1))

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(root)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()


def open_page_window(app: harness.Session, x11: harness.X11, size: tuple[int, int]):
    """A WebDriver window of the app's web view, sized like the window the page belongs in."""
    wait_for_workspace(app)
    before = {w.id for w in x11.windows()}
    handle = app.call("POST", "/window/new", {"type": "window"})["handle"]
    app.switch_to(handle)
    window = x11.wait_for_window(lambda w: w.id not in before, what="WebDriver window")
    x11.configure(window, 60, 60, *size)
    return x11.wait_until(lambda ws: next((w for w in ws if w.id == window.id and (w.width, w.height) == size), None),
                          what="the page window at its size")


def shoot(app, x11, window, url: str, name: str, ready: str) -> harness.Image:
    app.call("POST", "/url", {"url": url})
    app.wait_until(ready)
    x11.raise_to_top(window)
    time.sleep(0.5)  # the state is in the DOM; its paint lands a moment later
    window = next(w for w in x11.windows() if w.id == window.id)
    image = x11.grab(window)
    image.save_png(harness.SCREENSHOTS / f"{name}.png")
    assert image.pixel(2, window.height - 3)[2] < 0x30, f"{name}: the page background was not painted"
    assert len(image.colours()) > 20, f"{name}: the page looks blank"
    return image


def test_update_page_states_in_the_web_view(app, x11, page_site):
    window = open_page_window(app, x11, (620, 600))
    shoot(app, x11, window, f"{page_site}/update.html", "update-preview",
          "return document.getElementById('check-button').textContent.trim() === 'Available in the app'")
    for state in PAGE_STATES:
        shoot(app, x11, window, f"{page_site}/shell-update.html?state={state}", f"update-{state}",
              f"return document.body.dataset.status === {json.dumps(PAGE_STATES[state]['status'])}")
        page = update_page(app)
        if state == "installing":
            assert page["progress"] == "Downloading 5.0 MB of 10 MB (50%)"
        if state == "required":
            assert page["later"] is None and page["close"] is None
            reasons = app.execute("return [...document.querySelectorAll('#forced-reasons li')].length")
            assert reasons == 3
        # Nothing on the page reaches past the window's bottom edge.
        overflow = app.execute("return document.documentElement.scrollHeight - window.innerHeight")
        assert overflow <= 0, f"update page {state}: {overflow} px do not fit into the window"


def test_about_page_states_in_the_web_view(app, x11, page_site):
    window = open_page_window(app, x11, (560, 540))
    shoot(app, x11, window, f"{page_site}/about.html", "about-preview",
          "return document.getElementById('app-version').textContent === 'Browser preview'")
    for state in ["available", "installing", "required", "up-to-date"]:
        shoot(app, x11, window, f"{page_site}/shell-about.html?state={state}", f"about-{state}",
              "return document.getElementById('app-version').textContent === '0.2.0-beta.2' && "
              "!document.getElementById('check-button').textContent.includes('Loading')")
        overflow = app.execute("return document.documentElement.scrollHeight - window.innerHeight")
        assert overflow <= 0, f"about page {state}: {overflow} px do not fit into the window"


# The updater in the real app -----------------------------------------------------------------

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


@pytest.fixture
def session(display, env):
    """Starts a WebDriver session on the app when the test asks, after it published a release;
    every session still open at the end of the test is closed."""
    sessions = []

    def open_session():
        opened = harness.Session(display, env)
        sessions.append(opened)
        return opened

    yield open_session
    for opened in sessions:
        opened.close()


def is_workspace(w: harness.TopWindow) -> bool:
    return w.title == "Quenbrastile" and w.resizable


def test_a_forced_release_at_start_up_installs_by_itself_without_the_workspace(service, start, x11, tmp_path):
    marker = tmp_path / "installed"
    # A larger installer sent slowly, so the download is on screen long enough to see.
    publish(service, kind="forced", markerFile=str(marker), installerPadding=3 * 1024 * 1024,
            chunkBytes=256 * 1024, chunkDelayMs=150)
    process = start()
    x11.wait_for_window(lambda w: w.title == UPDATE_WINDOW, timeout=40, what="the Update window")
    seen_workspace = False
    grabbed = False
    deadline = time.monotonic() + 90
    while process.poll() is None and time.monotonic() < deadline:
        seen_workspace = seen_workspace or any(is_workspace(w) for w in x11.windows())
        if not grabbed and update_state(service)["downloads"]:
            screenshot_window(x11, UPDATE_WINDOW, "update-forced-downloading")
            grabbed = True
        time.sleep(0.05)
    assert process.wait(60) == 0, process.stderr.read().decode()[-2000:]
    assert not seen_workspace, "the workspace appeared although the release is required"
    wait_for(marker.exists, what="the installer's marker file")
    # The Linux installer's update switches, then the process id of the program it waits for.
    installed, *arguments = marker.read_text().splitlines()
    assert installed == "installed 1.0.0"
    assert arguments[:2] == ["--passive", "--update"] and len(arguments) == 3, arguments
    assert re.fullmatch(r"--pid=[1-9][0-9]*", arguments[2]), arguments
    state = update_state(service)
    assert state["checks"] and {(c["target"], c["arch"]) for c in state["checks"]} == {("linux", "x86_64")}
    assert state["installer"]["url"].endswith("/1.0.0/quenbrastile_1.0.0_x86_64-setup.run")
    assert len(state["downloads"]) == 1


def test_an_optional_release_installs_with_progress_and_the_program_exits(service, session, tmp_path):
    marker = tmp_path / "installed"
    # Slow enough that the download is still running after the driver has found the window
    # (the startup window closing under it can hold the driver for a few seconds).
    publish(service, version="1.2.0", markerFile=str(marker), installerPadding=2 * 1024 * 1024,
            chunkBytes=256 * 1024, chunkDelayMs=800)
    app = session()
    app.wait_for_title(UPDATE_TITLE, timeout=40)
    progress = []
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not marker.exists():
            page = update_page(app)
            if page["progress"] and page["progress"] not in progress:
                progress.append(page["progress"])
            time.sleep(0.05)
    except (harness.WebDriverError, OSError):
        pass  # the program ended while the page was read
    wait_for(marker.exists, timeout=30, what="the installer's marker file")
    assert marker.read_text().splitlines()[0] == "installed 1.2.0"
    assert progress, "no download progress was shown"
    assert all(p.startswith("Downloading ") for p in progress), progress
    assert any(p.endswith("%)") for p in progress), progress
    # The program has ended: its windows are gone, and with them the driver's session.
    def ended() -> bool:
        try:
            return not app.handles()
        except (harness.WebDriverError, OSError):
            return True

    wait_for(ended, timeout=10, what="the app to end")


ABOUT_PAGE = """
const text = (id) => document.getElementById(id).textContent.trim();
const b = document.getElementById('check-button');
return {version: text('app-version'), channel: text('update-channel'), status: text('about-update-status'),
        check: [b.textContent.trim(), b.disabled],
        error: document.getElementById('about-update-error').hidden ? null : text('about-update-error'),
        note: document.getElementById('available-update').hidden ? null : text('available-update-title')};
"""


def open_about_window(app: harness.Session) -> str:
    wait_for_workspace(app)
    reply = invoke(app, "desktop_action", {"action": "about"})
    assert reply["ok"] is True, reply
    handle = app.wait_for_title(ABOUT_TITLE)
    app.wait_until("return document.getElementById('app-version').textContent === '0.2.0-beta.2'")
    return handle


def test_a_tampered_installer_fails_and_later_returns_to_the_workspace(service, app, display, env, tmp_path):
    # The workspace is up before the release appears; a check from the About window finds it
    # and opens the Update window, which starts the installation by itself.
    about = open_about_window(app)
    marker = tmp_path / "installed"
    publish(service, markerFile=str(marker))
    service.call("POST", "/__test/updates/installer", {"tampered": True})
    app.click("#check-button")
    app.wait_for_title(UPDATE_TITLE, timeout=20)
    page = app.wait_until(f"const p = (() => {{ {UPDATE_PAGE} }})(); return p.status === 'failed' && p", timeout=30)
    assert page["heading"] == "Couldn’t install update"
    assert page["error"] == "The update could not be installed. Please try again."
    assert page["install"] == {"label": "Retry update", "disabled": False}
    assert page["later"] == {"label": "Later", "disabled": False}
    assert len(update_state(service)["downloads"]) == 1
    assert not marker.exists()

    # The About window follows the same record.
    app.switch_to(about)
    assert app.execute(ABOUT_PAGE)["status"] == "The update window can retry the installation."

    app.wait_for_title(UPDATE_TITLE)
    try:
        app.click("#later-button")
    except harness.WebDriverError as e:
        # The window closes while the driver still waits for the click to finish.
        assert e.error == "no such window", e
    wait_for_pages(app, [CLIENT_URL, ABOUT_URL])
    # "Later" holds for this run: a second start brings a window forward, never the update.
    second = harness.run_app_on_bus(display, env)
    assert second.returncode == 0, second.stderr
    time.sleep(1)
    assert UPDATE_URL not in urls(app)


def test_a_forced_release_offers_no_later_and_escape_does_nothing(service, session, x11):
    publish(service, kind="blocked")
    service.call("POST", "/__test/updates/installer", {"tampered": True})
    app = session()
    app.wait_for_title(UPDATE_TITLE, timeout=40)
    page = app.wait_until(f"const p = (() => {{ {UPDATE_PAGE} }})(); return p.status === 'failed' && p", timeout=30)
    assert page["heading"] == "Required update"
    assert page["install"] == {"label": "Retry update", "disabled": False}
    assert page["later"] is None and page["close"] is None
    screenshot_window(x11, UPDATE_WINDOW, "update-forced-failed")

    press_escape(app)
    x11.request_close(x11.wait_for_window(lambda w: w.title == UPDATE_WINDOW))
    time.sleep(1.5)
    assert urls(app) == [UPDATE_URL]
    assert not any(is_workspace(w) for w in x11.windows())


def test_a_recorded_forced_release_asks_to_reconnect_when_the_endpoint_is_gone(service, session, env, x11):
    # A first run learns of the required release and records it; its installer is damaged, so
    # the run stays on the Update window instead of installing.
    publish(service, kind="forced")
    service.call("POST", "/__test/updates/installer", {"tampered": True})
    first = session()
    first.wait_for_title(UPDATE_TITLE, timeout=40)
    first.wait_until("return document.body.dataset.status === 'failed'", timeout=30)
    first.close()
    assert (env.app_data / "desktop-update-high-water.json").exists()

    service.stop()
    second = session()
    second.wait_for_title(UPDATE_TITLE, timeout=40)
    page = second.wait_until(
        f"const p = (() => {{ {UPDATE_PAGE} }})(); return p.status === 'failed' && p", timeout=30)
    assert page["heading"] == "Required update"
    assert page["summary"] == ("This required update is remembered securely, but Quenbrastile must "
                               "reconnect before it can install.")
    assert page["line"] == "Reconnect, then retry the update check."
    assert page["check"] == {"label": "Retry check", "disabled": False}
    assert page["install"] is None and page["later"] is None and page["close"] is None
    assert urls(second) == [UPDATE_URL]
    screenshot_window(x11, UPDATE_WINDOW, "update-recorded-forced-offline")


def test_about_window_shows_the_version_and_its_check_button_states(service, app, x11):
    open_about_window(app)
    state = app.execute(ABOUT_PAGE)
    assert (state["version"], state["channel"]) == (RUNNING_VERSION, "Public Beta")
    assert state["check"] == ["Check for updates", False]

    # Nothing published: the endpoint answers 204, which is a failed check.
    app.click("#check-button")
    state = app.wait_until(f"const s = (() => {{ {ABOUT_PAGE} }})(); return s.error && s", timeout=20)
    assert state == {"version": RUNNING_VERSION, "channel": "Public Beta",
                     "status": "Quenbrastile could not check for updates right now.",
                     "check": ["Check for updates", False],
                     "error": "Quenbrastile could not check for updates. Please try again.", "note": None}
    screenshot_window(x11, ABOUT_WINDOW, "about-check-failed")
    assert len(update_state(service)["checks"]) == 2  # the one at start-up and this one
