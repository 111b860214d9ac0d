"""The party chat's live path end to end: the app signs in as a party member, the stand-in plays
the other member and the realtime service, and the open chat follows the party through the
realtime stand-in's signals, its token renewals, a removal, a denied channel and a stalled
handshake.

These tests check what happens, never how fast: the times from a message to the screen and from
a removal to the closed chat are measured by bench/chat_live_bench.py."""

import time

import pytest

import harness
from test_community import api, click, close_lookup, go, page_has, shoot, type_into
from test_shell import wait_for_workspace

HOST = {"email": "live-host@quenbrastile.test", "password": "correct horse battery", "handle": "Live_Host"}
MEMBER = {"email": "live-member@quenbrastile.test", "password": "correct horse battery", "handle": "Live_Member"}

LIVE = "Live chat connected. Drafts are kept only while this app is open."
# While the chat is live its timed read comes every 30 s. A message or a closure awaited for
# less than that after the chat's last read can only have come through the realtime signal.
SIGNAL_WAIT = 20
FALLBACK = "Automatic refresh active. Realtime is unavailable; drafts stay in this app."
CLOSED = "This party has closed, expired, or you no longer have access."

# Records, in the page, the wall-clock time at which each message body and the closed-party
# sentence first appear, and every content-policy violation (a request to a host the page may
# not reach). Wall-clock time is shared with the stand-in, which stamps each message it stores;
# the benchmark reads the times, the tests only whether and in which order things appeared.
WATCH_PAGE = """
if (window.__qbWatch) return true;
window.__qbWatch = {seen: {}, violations: []};
document.addEventListener('securitypolicyviolation', (e) => {
  window.__qbWatch.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
});
const look = () => {
  const now = Date.now();
  for (const node of document.querySelectorAll('.cq-bubble-body, #party-chat-panel .cq-notice')) {
    const text = node.textContent;
    if (!(text in window.__qbWatch.seen)) window.__qbWatch.seen[text] = now;
  }
};
new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});
return true;
"""


class Party:
    """A duo party hosted by HOST (driven through the stand-in's API) with MEMBER, who uses the app."""

    def __init__(self, service):
        self.service = service
        status, host = api("POST", "/__test/accounts", {**HOST, "emailVerified": True, "signIn": True})
        assert status == 201, host
        self.host = host["sessionToken"]
        status, member = api("POST", "/__test/accounts", {**MEMBER, "emailVerified": True, "signIn": True})
        assert status == 201, member
        self.member_id = member["profile"]["id"]
        status, posted = api("POST", "/api/lfg/posts", {
            "title": "Live party", "message": "Realtime chat", "platform": "eun1", "language": "English",
            "partySize": 2, "playersNeeded": 1, "expiresInMinutes": 60}, token=self.host)
        assert status == 201, posted
        self.id = posted["post"]["id"]
        status, asked = api("POST", f"/api/lfg/posts/{self.id}/request", {}, token=member["sessionToken"])
        assert status == 201, asked
        status, accepted = api("POST", f"/api/lfg/requests/{asked['request']['id']}", {"decision": "ACCEPT"},
                               token=self.host)
        assert status == 200, accepted

    def say(self, body: str) -> dict:
        """The host writes to the party; answers the stored message (with its createdAt)."""
        status, sent = api("POST", f"/api/lfg/posts/{self.id}/messages", {"body": body}, token=self.host)
        assert status == 201, sent
        return sent["message"]

    def reads(self) -> int:
        path = f"/api/lfg/posts/{self.id}/messages"
        return len([r for r in self.service.call("GET", "/__test/requests")["requests"]
                    if r["method"] == "GET" and r["path"] == path])

    def realtime(self) -> dict:
        return self.service.call("GET", "/__test/realtime")


def sign_in_and_open_chat(app: harness.Session, party: Party) -> None:
    wait_for_workspace(app)
    close_lookup(app)
    go(app, "account")
    type_into(app, "input[name=email]", MEMBER["email"])
    type_into(app, "input[name=password]", MEMBER["password"])
    click(app, "Sign in", scope="form")
    page_has(app, f"{MEMBER['email']} · Email verified")
    app.execute(WATCH_PAGE)
    go(app, "queue")
    page_has(app, "Live party")
    click(app, "Party chat")
    app.wait_until("return !!document.querySelector('#party-chat-panel:not([hidden])')")


def arrival(app: harness.Session, text: str, timeout: float = 20) -> int:
    return app.wait_until("return window.__qbWatch.seen[arguments[0]] ?? null", text, timeout=timeout)


def violations(app: harness.Session) -> list[str]:
    return app.execute("return window.__qbWatch.violations")


@pytest.fixture
def chat_app(display, env):
    session = harness.Session(display, env)
    yield session
    session.close()


def test_the_chat_goes_live_hears_a_message_at_once_renews_in_place_and_closes_on_removal(service, chat_app, x11):
    app = chat_app
    party = Party(service)
    sign_in_and_open_chat(app, party)
    page_has(app, LIVE, timeout=20)
    assert party.realtime()["counts"]["attached"] == 1

    # A message from the other member reaches the open panel through one signal and one read.
    time.sleep(0.5)  # the reads that followed the attach have landed
    reads = party.reads()
    published = party.realtime()["counts"]["published"]
    party.say("Queue up, I am ready")
    arrival(app, "Queue up, I am ready", timeout=SIGNAL_WAIT)
    assert party.realtime()["counts"]["published"] == published + 1, "one signal for one message"
    assert party.reads() == reads + 1, "one read, the one the signal asked for, and no timed read"
    shoot(x11, app, "party-chat-live-message")

    # Two renewals of the token on the open connection: still live, nothing read, no reconnection.
    before = party.realtime()
    reads = party.reads()
    for round_ in (1, 2):
        service.call("POST", "/__test/realtime/renew", {"postId": party.id})
        deadline = time.monotonic() + 10
        while party.realtime()["counts"]["renewals"] < before["counts"]["renewals"] + round_:
            assert time.monotonic() < deadline, "the client did not renew its token"
            time.sleep(0.05)
    time.sleep(0.5)
    after = party.realtime()
    assert after["counts"]["connected"] == before["counts"]["connected"]
    assert [c["id"] for c in after["connections"]] == [c["id"] for c in before["connections"]]
    assert party.reads() == reads, "a renewal is not a new connection"
    page_has(app, LIVE, timeout=1)

    # The host removes this member: the stand-in revokes the member's connection, and the chat
    # closes with the closed-party sentence and takes no more input.
    status, _ = api("DELETE", f"/api/lfg/posts/{party.id}/members/{party.member_id}", token=party.host)
    assert status == 200
    arrival(app, CLOSED, timeout=SIGNAL_WAIT)
    assert app.execute("return document.querySelector('#party-message').disabled") is True
    assert party.realtime()["counts"]["revocations"] == 1
    assert violations(app) == []
    shoot(x11, app, "party-chat-closed-after-removal")


def test_a_denied_channel_falls_back_to_timed_reads_and_tries_again_later(service, chat_app):
    app = chat_app
    party = Party(service)
    service.call("POST", "/__test/realtime", {"denyChannel": True})
    sign_in_and_open_chat(app, party)
    page_has(app, FALLBACK, timeout=15)
    assert party.realtime()["counts"]["deniedAttaches"] >= 1

    # The chat keeps working on its timed reads (every 10 s while realtime is off).
    party.say("Can you still read me?")
    arrival(app, "Can you still read me?", timeout=15)
    # The subscription starts over on its own back-off (5 s, then 10 s, ...) with a new grant.
    grants = [r for r in service.call("GET", "/__test/requests")["requests"] if r["path"].endswith("/realtime-token")]
    assert len(grants) >= 2
    assert violations(app) == []


def test_a_stalled_handshake_falls_back_without_reaching_another_host(service, chat_app):
    app = chat_app
    party = Party(service)
    service.call("POST", "/__test/realtime", {"stallHandshake": True})
    sign_in_and_open_chat(app, party)
    # Past the client's slow-handshake checks (4 s) and its connection timeout (10 s).
    page_has(app, FALLBACK, timeout=20)
    time.sleep(2)
    party.say("Polling still works")
    arrival(app, "Polling still works", timeout=15)

    state = party.realtime()
    assert state["counts"]["stalledHandshakes"] >= 1
    hosts = {entry.get("host") for entry in state["log"] if entry["kind"] in ("handshake", "exchange")}
    assert hosts == {"127.0.0.1:47831"}, hosts
    assert violations(app) == [], "the page tried a host its content policy does not allow"

    # Once handshakes go through again, the client's own retry brings the chat back to live.
    service.call("POST", "/__test/realtime", {"stallHandshake": False})
    page_has(app, LIVE, timeout=40)

