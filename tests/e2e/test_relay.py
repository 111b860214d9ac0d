"""The desktop request relay end to end: the workspace page reaches the local service stand-in
through `desktop_request` and `export_account_data`, and the account actions move the session
file in the app data folder."""

import json
import os
import select
import ssl
import subprocess
import time
import urllib.request

import pytest

import harness
from test_shell import invoke, wait_for_workspace

# The dev build's service origin; the server must listen exactly there.
SERVICE_PORT = 47831
SERVICE = f"https://127.0.0.1:{SERVICE_PORT}"
CERTS = harness.ROOT / "build" / "dev-certs"
SESSION_FILE = "desktop-auth-session.bin"

ACCOUNT = {"email": "relay@quenbrastile.test", "password": "correct horse battery", "handle": "relay_tester",
           "termsAccepted": True}


class DevService:
    """The local service stand-in with its own data file, started fresh for one test."""

    def __init__(self, data_dir):
        self.proc = None
        deadline = time.monotonic() + 90
        # Another run may hold the port for a while; the origin is fixed in the dev build.
        while True:
            if self._start(data_dir):
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"dev-service could not listen on port {SERVICE_PORT}")
            time.sleep(1)

    def _start(self, data_dir) -> bool:
        self.proc = subprocess.Popen(
            ["node", str(harness.ROOT / "tools" / "dev-service" / "server.mjs"), "--port", str(SERVICE_PORT),
             "--data", str(data_dir / "data.json"), "--reset"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if ready:
                line = self.proc.stdout.readline()
                if line.startswith("dev-service listening on "):
                    return True
                if not line and self.proc.poll() is not None:
                    return False
            elif self.proc.poll() is not None:
                return False
        self.stop()
        return False

    def call(self, method: str, path: str, body: dict | None = None):
        context = ssl.create_default_context(cafile=str(CERTS / "ca.pem"))
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(SERVICE + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=context, timeout=10) as response:
            return json.loads(response.read())

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def relay(app: harness.Session, method: str, path: str, body=None) -> dict:
    request = {"method": method, "path": path}
    if body is not None:
        request["body"] = body
    return invoke(app, "desktop_request", {"request": request})


def wait_for(predicate, timeout: float = 10) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def test_the_workspace_reaches_the_service_through_the_relay(service, app):
    wait_for_workspace(app)
    reply = relay(app, "POST", "/api/player/lookup", {"riotId": "Vexa Lumen#EUW", "platform": "euw1"})
    assert reply["ok"] is True, reply
    assert reply["value"]["status"] == 200
    player = reply["value"]["body"]["player"]
    assert (player["gameName"], player["tagLine"], player["platform"]) == ("Vexa Lumen", "EUW", "euw1")
    assert len(player["puuid"]) >= 20

    # The service's own error arrives as its status and envelope, not as a command failure.
    reply = relay(app, "POST", "/api/player/lookup", {"riotId": "Vexa Lumen#EUW", "platform": "na1"})
    assert reply["ok"] is True, reply
    assert reply["value"]["status"] == 404
    assert reply["value"]["body"]["error"]["code"] == "PLAYER_NOT_FOUND"

    # The stored dashboard of the profile, with its paging query.
    puuid = player["puuid"]
    reply = relay(app, "GET", f"/api/desktop/v2/player/{puuid}?limit=5&offset=0")
    assert reply["ok"] is True, reply
    assert reply["value"]["status"] == 200
    assert len(reply["value"]["body"]["matches"]) == 5

    # Outside the allow-list nothing is sent.
    reply = relay(app, "GET", "/__test/sessions")
    assert reply == {"id": reply["id"], "ok": False, "error": "That desktop data request is not allowed."}

    seen = service.call("GET", "/__test/requests")["requests"]
    lookups = [r for r in seen if r["path"] == "/api/player/lookup" and r["body"]["riotId"] == "Vexa Lumen#EUW"]
    assert [r["body"]["platform"] for r in lookups] == ["euw1", "na1"]
    assert all(r["userAgent"].startswith("QuenbrastileDesktop/") and r["sessionCookie"] is None for r in lookups)


def test_sign_up_keeps_the_session_in_the_app_data_folder_and_sign_out_removes_it(service, app, env):
    session_file = env.app_data / SESSION_FILE
    wait_for_workspace(app)
    assert not session_file.exists()

    reply = relay(app, "POST", "/api/desktop/v2/auth/sign-up", ACCOUNT)
    assert reply["ok"] is True, reply
    assert reply["value"]["status"] == 200
    assert reply["value"]["body"]["verificationRequired"] is False
    assert session_file.exists()
    assert b"relay" not in session_file.read_bytes(), "the session file is not sealed"

    reply = relay(app, "GET", "/api/desktop/v2/auth/session")
    assert reply["value"]["body"]["signedIn"] is True
    assert reply["value"]["body"]["profile"]["handle"] == ACCOUNT["handle"]

    # The export of the signed-in account lands in Downloads as readable JSON.
    downloads = env.home / "Downloads"
    downloads.mkdir(exist_ok=True)
    reply = invoke(app, "export_account_data")
    assert reply["ok"] is True, reply
    name = reply["value"]
    assert name.startswith("Quenbrastile-account-") and name.endswith(".json")
    text = (downloads / name).read_text()
    assert text.startswith("{\n  \"")
    assert not text.endswith("\n")
    assert ACCOUNT["email"] in text

    reply = relay(app, "POST", "/api/desktop/v2/auth/sign-out")
    assert reply["ok"] is True, reply
    assert reply["value"] == {"status": 200, "body": {"success": True, "remoteRevocationConfirmed": True}}
    assert not session_file.exists()
    reply = relay(app, "GET", "/api/desktop/v2/auth/session")
    assert reply["value"]["body"] == {"signedIn": False}

    # Signed out, the export is refused and leaves no file.
    before = set(os.listdir(downloads))
    reply = invoke(app, "export_account_data")
    assert reply["ok"] is False
    assert reply["error"] == "Quenbrastile could not prepare the account export."
    assert set(os.listdir(downloads)) == before


def test_the_start_up_probe_drops_a_session_the_service_ended(service, display, env):
    session_file = env.app_data / SESSION_FILE
    first = harness.Session(display, env)
    try:
        wait_for_workspace(first)
        reply = relay(first, "POST", "/api/desktop/v2/auth/sign-up", ACCOUNT)
        assert reply["value"]["status"] == 200, reply
        assert session_file.exists()
    finally:
        first.close()

    # The service still knows the session: after a restart it is restored and kept.
    second = harness.Session(display, env)
    try:
        wait_for_workspace(second)
        reply = relay(second, "GET", "/api/desktop/v2/auth/session")
        assert reply["value"]["body"]["signedIn"] is True, reply
        assert session_file.exists()
    finally:
        second.close()

    # The service ends it while the program is not running: the probe at the next start
    # deletes the file without any page asking.
    service.call("POST", "/__test/sessions/expire", {"email": ACCOUNT["email"]})
    third = harness.Session(display, env)
    try:
        assert wait_for(lambda: not session_file.exists()), "the start-up probe kept an ended session"
        probes = [r for r in service.call("GET", "/__test/requests")["requests"] if r["path"] == "/api/desktop/v2/auth/session"]
        assert probes, "no session probe reached the service"
    finally:
        third.close()
