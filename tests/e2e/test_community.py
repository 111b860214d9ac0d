"""The community screens end to end: an account is created and used in the real app (sign up,
sign out, sign in), it posts a party, a second account driven through the stand-in's HTTP API
asks to join, the host accepts, both exchange a chat message, the account's data is exported to
the test's Downloads folder, and the account signs out."""

import json
import ssl
import time
import urllib.error
import urllib.request

import pytest

import harness
from test_relay import CERTS, SERVICE, DevService
from test_shell import wait_for_workspace

HOST = {"email": "host@quenbrastile.test", "password": "correct horse battery", "handle": "Party_Host"}
GUEST = {"email": "guest@quenbrastile.test", "password": "correct horse battery", "handle": "Party_Guest"}
COOKIE = "__Secure-neon-auth.session_token"
GEOMETRY = (40, 40, 1440, 900)
COMPACT = (40, 40, 700, 900)

# The visible text of the page, with runs of white space made single.
PAGE_TEXT = "return document.body.innerText.replace(/\\s+/g, ' ')"

# Clicks the first enabled, visible button whose text or accessible name is exactly the given
# text, inside the element matched by the optional scope selector. Resolves false when there is
# none yet, so that callers can wait for it.
CLICK_BUTTON = """
const [text, scope] = arguments;
const root = scope ? document.querySelector(scope) : document;
if (!root) return false;
const button = [...root.querySelectorAll('button')].find((b) =>
  !b.disabled && b.offsetParent !== null &&
  (b.textContent.replace(/\\s+/g, ' ').trim() === text || b.getAttribute('aria-label') === text));
if (!button) return false;
button.scrollIntoView({block: 'center'});
button.click();
return true;
"""


@pytest.fixture
def downloads(env):
    """A Downloads folder of the test's own, named the way xdg-user-dirs names it."""
    folder = env.root / "Test Downloads"
    folder.mkdir()
    (env.dirs["XDG_CONFIG_HOME"] / "user-dirs.dirs").write_text(f'XDG_DOWNLOAD_DIR="{folder}"\n')
    return folder


@pytest.fixture
def community_app(display, env, downloads):
    session = harness.Session(display, env)
    yield session
    session.close()


def api(method: str, path: str, body: dict | None = None, token: str | None = None):
    """One request to the stand-in as another client would send it; answers (status, body)."""
    context = ssl.create_default_context(cafile=str(CERTS / "ca.pem"))
    headers = {"Content-Type": "application/json", "Accept": "application/json"}
    if token:
        headers["Cookie"] = f"{COOKIE}={token}"
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(SERVICE + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(request, context=context, timeout=10) as response:
            return response.status, json.loads(response.read() or b"null")
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"null")


def page_has(app: harness.Session, text: str, timeout: float = 20) -> None:
    app.wait_until(f"{PAGE_TEXT}.includes(arguments[0])", text, timeout=timeout)


def click(app: harness.Session, text: str, scope: str | None = None, timeout: float = 20) -> None:
    app.wait_until(CLICK_BUTTON, text, scope, timeout=timeout)


def type_into(app: harness.Session, css: str, text: str) -> None:
    app.wait_until("return !!document.querySelector(arguments[0])", css)
    element = app.find(css)
    app.call("POST", f"/element/{element}/clear")
    app.call("POST", f"/element/{element}/value", {"text": text})


def go(app: harness.Session, route: str) -> None:
    """Opens a route through the hash router, the way the sidebar does."""
    app.execute("location.hash = arguments[0]", f"#{route}")
    app.wait_until("return document.querySelector('.view-stack')?.dataset.route === arguments[0]", route)


def workspace_window(x11: harness.X11) -> harness.TopWindow:
    return x11.wait_until(
        lambda ws: next((w for w in ws if w.title == "Quenbrastile" and w.resizable), None),
        timeout=30, what="the workspace window")


def shoot(x11: harness.X11, app: harness.Session, name: str) -> None:
    window = workspace_window(x11)
    x11.raise_to_top(window)
    time.sleep(0.6)  # the last layout pass lands a moment after the DOM settles
    image = x11.grab(window)
    image.save_png(harness.SCREENSHOTS / f"{name}.png")
    assert len(image.colours(step=11)) > 30, f"{name}: the page looks unpainted"


def close_lookup(app: harness.Session) -> None:
    """The Riot ID lookup dialog opens with the workspace; the community screens need no profile."""
    try:
        app.wait_until("return !!document.querySelector('[aria-labelledby=\"lookup-title\"]')", timeout=10)
    except AssertionError:
        return
    click(app, "Close Riot ID lookup")
    app.wait_until("return !document.querySelector('[aria-labelledby=\"lookup-title\"]')")


def test_an_account_posts_a_party_chats_with_a_member_and_exports_its_data(service, community_app, downloads, x11):
    app = community_app
    # This test follows the chat on its timed reads alone: realtime is switched off for it.
    service.call("POST", "/__test/parties/realtime", {"mode": "disabled"})
    wait_for_workspace(app)
    window = workspace_window(x11)
    x11.configure(window, *GEOMETRY)
    close_lookup(app)

    # Signed out: the account screen offers sign-in.
    go(app, "account")
    page_has(app, "Welcome back.")
    page_has(app, "Sign in for parties and private chat.")
    shoot(x11, app, "community-account-signed-out")

    # Sign up with a handle the service confirms as available.
    click(app, "Create account")
    page_has(app, "Find your people.")
    type_into(app, "input[name=handle]", HOST["handle"])
    page_has(app, "Available")
    type_into(app, "input[name=email]", HOST["email"])
    type_into(app, "input[name=password]", HOST["password"])
    app.click("input[name=terms]")
    click(app, "Create account", scope="form")
    page_has(app, "YOUR COMMUNITY ACCOUNT")
    page_has(app, f"{HOST['email']} · Email verification pending")

    # Sign out locally and on the service, then sign in again.
    click(app, "Log out")
    page_has(app, "Welcome back.")
    type_into(app, "input[name=email]", HOST["email"])
    type_into(app, "input[name=password]", HOST["password"])
    click(app, "Sign in", scope="form")
    page_has(app, HOST["handle"])
    page_has(app, "Export my account data")
    shoot(x11, app, "community-account-signed-in")

    # Post a party on the board (region EUNE by default).
    go(app, "queue")
    page_has(app, "Better together.")
    click(app, "Create a party")
    type_into(app, "input[name=title]", "Late night gold run")
    # WebDriver types a line break as the Enter key (U+E007); a plain "\n" is dropped.
    type_into(app, "textarea[name=message]", "Relaxed games, any augments.\ue007Voice optional.")
    click(app, "Post party")
    page_has(app, "Late night gold run")
    page_has(app, "Party_Host · 1/2 in party")

    # A second account, driven through the stand-in's API, asks to join.
    status, made = api("POST", "/__test/accounts", {**GUEST, "emailVerified": True, "signIn": True})
    assert status == 201, made
    guest = made["sessionToken"]
    status, board = api("GET", "/api/lfg/posts?platform=eun1", token=guest)
    assert status == 200, board
    [party] = [p for p in board["posts"] if p["title"] == "Late night gold run"]
    assert party["message"] == "Relaxed games, any augments.\nVoice optional."
    status, asked = api("POST", f"/api/lfg/posts/{party['id']}/request", {}, token=guest)
    assert status == 201, asked

    # The host sees the request after a refresh and accepts it.
    click(app, "Refresh")
    page_has(app, GUEST["handle"])
    shoot(x11, app, "community-board-join-request")
    click(app, "Accept")
    page_has(app, "Party_Host · 2/2 in party")
    shoot(x11, app, "community-board-with-party")
    status, joined = api("GET", "/api/lfg/posts?platform=eun1", token=guest)
    assert [p["viewerIsMember"] for p in joined["posts"] if p["id"] == party["id"]] == [True]

    # The guest writes first; the open chat shows it on its next timed read.
    status, _ = api("POST", f"/api/lfg/posts/{party['id']}/messages", {"body": "Hi host, ready when you are"},
                    token=guest)
    assert status == 201
    click(app, "Party chat")
    app.wait_until("return !!document.querySelector('#party-chat-panel:not([hidden])')")
    page_has(app, "Hi host, ready when you are", timeout=30)
    page_has(app, "Automatic refresh active. Realtime is unavailable; drafts stay in this app.")
    type_into(app, "#party-message", "Invite sent, see you in the lobby")
    click(app, "Send message")
    page_has(app, "Invite sent, see you in the lobby")
    status, read = api("GET", f"/api/lfg/posts/{party['id']}/messages", token=guest)
    assert status == 200, read
    assert [(m["author"]["handle"], m["body"]) for m in read["messages"]] == [
        ("Party_Guest", "Hi host, ready when you are"),
        ("Party_Host", "Invite sent, see you in the lobby"),
    ]
    shoot(x11, app, "community-board-with-chat")
    # On a narrow window the chat stays above the navigation bar along the bottom edge.
    x11.configure(window, *COMPACT)
    x11.wait_until(lambda ws: any(w.id == window.id and w.width == COMPACT[2] for w in ws), what="a narrow window")
    shoot(x11, app, "community-chat-compact")
    x11.configure(window, *GEOMETRY)

    # The realtime grant was asked for and, disabled, not asked for again.
    grants = [r for r in service.call("GET", "/__test/requests")["requests"]
              if r["path"].endswith("/realtime-token")]
    assert len(grants) == 1

    # Export the account's data into the test's Downloads folder.
    click(app, "Minimize chat", scope=".cq-chat-launcher, #party-chat-panel")
    go(app, "account")
    click(app, "Export my account data")
    page_has(app, "in your Downloads folder. This file contains your personal account data; keep it private.")
    notice = app.execute(PAGE_TEXT)
    files = sorted(p.name for p in downloads.iterdir())
    assert len(files) == 1 and files[0].startswith("Quenbrastile-account-") and files[0].endswith(".json")
    assert f"Saved {files[0]} in your Downloads folder." in notice
    exported = json.loads((downloads / files[0]).read_text())
    assert exported["profile"]["handle"] == HOST["handle"]

    # Sign out: the account screen and the board return to their signed-out state.
    click(app, "Log out")
    page_has(app, "Welcome back.")
    assert app.execute("return document.querySelector('.cq-chat-launcher') === null")
    go(app, "queue")
    page_has(app, "Open My account to sign in before creating or joining a party.")
    sessions = service.call("GET", "/__test/sessions")["sessions"]
    assert not [s for s in sessions if s["email"] == HOST["email"] and s["live"]]


def test_a_chat_closes_when_the_realtime_grant_reports_lost_access(service, community_app, x11):
    app = community_app
    wait_for_workspace(app)
    close_lookup(app)
    status, made = api("POST", "/__test/accounts", {**HOST, "emailVerified": True})
    assert status == 201, made

    go(app, "account")
    type_into(app, "input[name=email]", HOST["email"])
    type_into(app, "input[name=password]", HOST["password"])
    click(app, "Sign in", scope="form")
    page_has(app, f"{HOST['email']} · Email verified")

    go(app, "queue")
    click(app, "Create a party")
    type_into(app, "input[name=title]", "Short lived party")
    type_into(app, "textarea[name=message]", "Testing the chat")
    click(app, "Post party")
    page_has(app, "Party_Host · 1/2 in party")

    # The service now says this account is no longer a member when the chat asks for realtime.
    service.call("POST", "/__test/parties/realtime", {"mode": "access-lost"})
    click(app, "Party chat")
    page_has(app, "This party has closed, expired, or you no longer have access.")
    assert app.execute("return document.querySelector('#party-message').disabled") is True
    assert app.execute("return document.querySelector('button[aria-label=\"Send message\"]').disabled") is True
