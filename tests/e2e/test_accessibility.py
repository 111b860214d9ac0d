"""axe-core inside the real web view: every page in the states that matter, with its dialogs
open, has no serious or critical violation. Each test visits many states in one app start, keeps
checking after a finding and fails once at the end with everything it found, so one run shows the
whole picture; the counts by impact of every state are written next to the screenshots."""

import json

import pytest

import axe
import harness
from test_community import GUEST, HOST, api, click, close_lookup, go, page_has, type_into
from test_relay import DevService
from test_shell import wait_for_workspace
from test_updates import (ABOUT_TITLE, FAKE_SHELL, PAGE_STATES, UPDATE_TITLE, WEB_DIST, open_about_window,
                          publish)
from test_workspace import DIALOG, LOOKUP, look_up, wait_for_range

pytestmark = pytest.mark.skipif(not axe.available(), reason="axe-core is not installed in web/node_modules")


class Findings:
    """The axe results of one test, by state."""

    def __init__(self, name: str):
        self.name = name
        self.pages: dict[str, list[dict]] = {}

    def check(self, app: harness.Session, state: str) -> None:
        self.pages[state] = axe.run(app)
        # Written after every state, so that a run that stops early still shows what it saw.
        report = {state: {"counts": axe.counts(v), "violations": v} for state, v in self.pages.items()}
        harness.SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        (harness.SCREENSHOTS / f"axe-{self.name}.json").write_text(json.dumps(report, indent=2))

    def finish(self) -> None:
        failures = {state: axe.blocking(v) for state, v in self.pages.items() if axe.blocking(v)}
        assert not failures, "serious or critical accessibility violations:\n" + "\n".join(
            f"{state}:\n{axe.describe(found)}" for state, found in failures.items())


def route(app: harness.Session, name: str, ready: str) -> None:
    go(app, name)
    app.wait_until(ready, timeout=30)


def test_workspace_views_and_their_dialogs(service, display, env):
    findings = Findings("workspace")
    app = harness.Session(display, env)
    try:
        wait_for_workspace(app)
        # The lookup dialog opens over the landing card on a first start.
        app.wait_until(f"return !!document.querySelector('{LOOKUP} input')", timeout=20)
        findings.check(app, "landing with lookup")
        close_lookup(app)
        app.wait_until("return !!document.querySelector('[aria-labelledby=\"landing-title\"]')")
        findings.check(app, "landing")

        click(app, "Riot ID")
        look_up(app, "Vexa Lumen#EUW", "euw1")
        app.wait_until("return !!document.querySelector('.profile-hero .metric-value, .metric-card')", timeout=30)
        findings.check(app, "overview")

        route(app, "history", "return !!document.querySelector('.match-row')"
                              " && !document.querySelector('.history [role=status]')")
        wait_for_range(app, app.execute("return document.querySelector('.history-range').textContent"))
        findings.check(app, "match history")
        app.execute("document.querySelector('.match-row').click()")
        app.wait_until(f"return document.querySelectorAll('{DIALOG} .team-card').length >= 8", timeout=20)
        findings.check(app, "match details dialog")
        click(app, "Close match details")
        app.wait_until(f"return !document.querySelector('{DIALOG}')")

        route(app, "champions", "return document.querySelectorAll('.champion-card').length > 20")
        findings.check(app, "champion record")
        route(app, "vorlith", "return !!document.querySelector('.vorlith-view, .vorlith-waiting')")
        findings.check(app, "vorlith")
        route(app, "companion", "return document.querySelectorAll('.companion-usage-table li').length > 0")
        findings.check(app, "dudod izuzirezo")
        route(app, "settings", "return !!document.querySelector('.settings-list')")
        findings.check(app, "settings")

        route(app, "account", "return document.body.innerText.includes('Welcome back.')")
        findings.check(app, "account signed out")
        click(app, "Create account")
        page_has(app, "Find your people.")
        type_into(app, "input[name=handle]", HOST["handle"])
        page_has(app, "Available")
        findings.check(app, "account sign-up form")
        type_into(app, "input[name=email]", HOST["email"])
        type_into(app, "input[name=password]", HOST["password"])
        app.execute("document.querySelector('input[name=terms]').click()")
        click(app, "Create account", scope="form")
        page_has(app, "Export my account data")
        findings.check(app, "account signed in")

        route(app, "queue", "return document.body.innerText.includes('Better together.')")
        findings.check(app, "party board")
        click(app, "Create a party")
        app.wait_until("return !!document.querySelector('input[name=title]')")
        findings.check(app, "party create form")
        type_into(app, "input[name=title]", "Late night gold run")
        type_into(app, "textarea[name=message]", "Relaxed games, any augments.")
        click(app, "Post party")
        page_has(app, "Party_Host · 1/2 in party")
        status, made = api("POST", "/__test/accounts", {**GUEST, "emailVerified": True, "signIn": True})
        assert status == 201, made
        _, board = api("GET", "/api/lfg/posts?platform=eun1", token=made["sessionToken"])
        [party] = [p for p in board["posts"] if p["title"] == "Late night gold run"]
        api("POST", f"/api/lfg/posts/{party['id']}/request", {}, token=made["sessionToken"])
        click(app, "Refresh")
        page_has(app, GUEST["handle"])
        findings.check(app, "party board with a join request")
        click(app, "Accept")
        page_has(app, "Party_Host · 2/2 in party")
        click(app, "Party chat")
        app.wait_until("return !!document.querySelector('#party-chat-panel:not([hidden])')")
        # The chat settles on its live line now that the stand-in plays the realtime service.
        page_has(app, "Live chat connected.", timeout=30)
        findings.check(app, "party chat")
    finally:
        app.close()
    findings.finish()


@pytest.fixture
def shell_pages(tmp_path):
    """The built startup, Update and About pages behind a local HTTP server, each with a stand-in
    for the shell that answers the update status of the state named in the address."""
    import functools
    import http.server
    import shutil
    import threading

    if not (WEB_DIST / "update.html").exists():
        pytest.skip(f"the pages are not built in {WEB_DIST}")
    root = tmp_path / "site"
    shutil.copytree(WEB_DIST, root)
    (root / "fake-shell.js").write_text(FAKE_SHELL % json.dumps(PAGE_STATES))
    for page in ["update.html", "about.html", "index.html"]:
        html = (root / page).read_text()
        (root / f"shell-{page}").write_text(html.replace("<script", '<script src="/fake-shell.js"></script><script', 1))

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(root)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()


def test_update_about_and_startup_pages_in_their_states(service, display, env, shell_pages):
    findings = Findings("update-about-startup")
    # An optional release is waiting, served slowly and damaged: the app opens its Update window at
    # start, downloads for a while and then fails the check of the download.
    publish(service, version="1.2.0", installerPadding=2 * 1024 * 1024, chunkBytes=256 * 1024, chunkDelayMs=2000)
    service.call("POST", "/__test/updates/installer", {"tampered": True})
    app = harness.Session(display, env)
    try:
        app.wait_for_title(UPDATE_TITLE, timeout=40)
        app.wait_until("return document.body.dataset.status === 'installing'"
                       " && !document.getElementById('update-progress').hidden", timeout=30)
        findings.check(app, "update window: downloading")
        app.wait_until("return document.body.dataset.status === 'failed'", timeout=60)
        findings.check(app, "update window: failed")
        # "Later" hands over to the workspace, from where the About window opens.
        try:
            app.execute("document.getElementById('later-button').click()")
        except harness.WebDriverError:
            pass  # the window closes while the driver still waits for the script's result
        open_about_window(app)
        findings.check(app, "about window: after a failed update")

        # Every other state, in the same web view, from the shell stand-in's table.
        handle = app.call("POST", "/window/new", {"type": "window"})["handle"]
        app.switch_to(handle)
        for state, record in PAGE_STATES.items():
            app.call("POST", "/url", {"url": f"{shell_pages}/shell-update.html?state={state}"})
            app.wait_until(f"return document.body.dataset.status === {json.dumps(record['status'])}")
            findings.check(app, f"update page: {state}")
        for state in ["available", "installing", "required", "up-to-date"]:
            app.call("POST", "/url", {"url": f"{shell_pages}/shell-about.html?state={state}"})
            app.wait_until("return document.getElementById('app-version').textContent === '0.2.0-beta.2' && "
                           "!document.getElementById('check-button').textContent.includes('Loading')")
            findings.check(app, f"about page: {state}")
        # The shell stand-in never answers the connection attempt, so the card stays connecting.
        app.call("POST", "/url", {"url": f"{shell_pages}/shell-index.html"})
        app.wait_until("return document.querySelector('#startup-status')?.dataset.state === 'connecting'")
        findings.check(app, "startup: connecting")
    finally:
        app.close()
    findings.finish()


def test_startup_page_offline(display, env):
    findings = Findings("startup-offline")
    # A file where the workspace's web data folder belongs: the workspace cannot open and the
    # startup card stays, offline, with Retry.
    env.app_data.mkdir(parents=True, exist_ok=True)
    (env.app_data / "webview-client").write_text("in the way")
    app = harness.Session(display, env)
    try:
        app.wait_until("return document.querySelector('#startup-status').dataset.state === 'offline'", timeout=30)
        findings.check(app, "startup: offline")
    finally:
        app.close()
    findings.finish()
