"""The updater's Windows road under Wine, from the real program: version A (the real shell, its
setup step, commands and updater, with the scripted web view in place of the WebView2 runtime,
tests/windows/scripted_program.cpp) is installed and started against the local service stand-in
(running natively on the host). Its start-up page asks to go on; the real setup step and its
check find B in the signed manifest's "windows-x86_64" release and the Update window opens; its
page sends "Update and restart". The updater downloads and verifies B's installer and starts it
with "/P" "/UPDATE" "/PID=<A's process>", A ends, and the installer installs B and starts it; B,
now up to date, hands over from its start-up window to the workspace through the real setup step
against the stand-in.
"""

from __future__ import annotations

import json
import sys
import time
from pathlib import Path

import pytest

import wine
from installation import (INSTALLED_FILES, INSTALLER_A, INSTALLER_B, PROGRAM, VERSION_A, VERSION_B, install_silently,
                          installed_version)

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from test_relay import DevService  # noqa: E402  (the stand-in on the dev build's fixed port)

INSTALL_FAILED = "The update could not be installed. Please try again."

pytestmark = pytest.mark.skipif(not (INSTALLER_A.exists() and INSTALLER_B.exists()),
                                reason=f"the installers are not built ({INSTALLER_A}, {INSTALLER_B})")


@pytest.fixture
def service(tmp_path):
    s = DevService(tmp_path)
    yield s
    s.stop()


def update_commands() -> set[str]:
    """The command lines of the running Windows processes that were started as an update. Wine
    gives a process that a Windows program started its Windows command line, so the host sees it
    in /proc."""
    found = set()
    for entry in Path("/proc").iterdir():
        try:
            line = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        if "/UPDATE" in line and "setup.exe" in line.lower():
            found.add(line)
    return found


def play_update(log: wine.StartLog, folder: Path) -> tuple[dict, set[str]]:
    """Starts the installed A with its pages playing a user who updates, until A has ended;
    answers what A's pages saw and the command lines of the installers started meanwhile."""
    road_log = folder / "road.json"
    road_log.unlink(missing_ok=True)
    extra = {**log.variables(), "QB_TEST_ROAD_VERSION": VERSION_A, "QB_TEST_ROAD_LOG": wine.windows_path(road_log)}
    program = wine.start(PROGRAM, extra=extra)
    commands: set[str] = set()
    deadline = time.monotonic() + 240
    try:
        while program.poll() is None and time.monotonic() < deadline:
            commands |= update_commands()
            time.sleep(0.05)
        # The installer waits for A to end: if one was started, it is still there.
        commands |= update_commands()
        assert program.wait(timeout=10) == 0
    finally:
        if program.poll() is None:
            program.kill()
            program.wait(timeout=30)
    # One line per program that played; A's is the first.
    return json.loads(road_log.read_text().splitlines()[0]), commands


def road_lines(folder: Path) -> list[dict]:
    road_log = folder / "road.json"
    return [json.loads(line) for line in road_log.read_text().splitlines()] if road_log.exists() else []


def update_records(road: dict) -> list[dict]:
    """The update-status records the Update window's page was sent, in order."""
    events = [json.loads(text) for text in road["updatePosts"] if text.startswith('{"event":')]
    return [e["payload"] for e in events if e["event"] == "update-status"]


def assert_download_progress(records: list[dict], size: int) -> None:
    """The records of one installation: "installing" with the signed size as total from the first
    chunk on, and the bytes received growing to that size."""
    installing = [r for r in records if r["status"] == "installing"]
    assert installing and installing[0]["downloaded"] == 0 and installing[0]["total"] is None
    chunks = installing[1:]
    assert chunks and all(r["total"] == size for r in chunks)
    received = [r["downloaded"] for r in chunks]
    assert received == sorted(received) and received[-1] == size


def assert_offered_b(road: dict) -> None:
    """A's setup step checked against the stand-in and the Update window opened offering B
    (over the start-up window, or after the hand-over, whichever came first)."""
    assert road["version"] == VERSION_A
    status = json.loads(road["updateStatus"])
    assert status["ok"] is True, status
    offer = status["value"]
    assert offer["status"] == "available" and offer["canInstall"] is True
    assert offer["update"]["version"] == VERSION_B and offer["update"]["currentVersion"] == VERSION_A


def offer_b(log: wine.StartLog, service: DevService) -> int:
    """A installed, and B on offer at the stand-in; answers the size of B's installer."""
    install_silently(INSTALLER_A, log)
    service.call("POST", "/__test/updates/release",
                 {"platform": "windows-x86_64", "version": VERSION_B, "installerFile": str(INSTALLER_B)})
    return INSTALLER_B.stat().st_size


def test_a_tampered_b_never_starts_and_a_keeps_running(clean, service, tmp_path):
    log = clean
    size = offer_b(log, service)

    # One byte of the download changed: its size passes, its digest does not. No installer
    # starts; the page is told, A keeps running until the user closes it.
    service.call("POST", "/__test/updates/installer", {"tampered": True})
    road, commands = play_update(log, tmp_path)
    assert_offered_b(road)
    assert road["endedByItself"] is False
    assert json.loads(road["install"]) == {"id": 3, "ok": False, "error": INSTALL_FAILED}
    records = update_records(road)
    assert records[-1]["status"] == "failed" and records[-1]["error"] == INSTALL_FAILED
    assert records[-1]["canInstall"] is True and records[-1]["update"]["version"] == VERSION_B
    assert_download_progress(records, size)
    assert commands == set()
    assert installed_version() == VERSION_A
    start_a, = log.starts()
    assert (start_a["version"], start_a["arguments"]) == (VERSION_A, 0)


def test_update_and_restart_starts_the_installer_for_this_process_and_b_installs_and_starts(clean, service,
                                                                                          tmp_path):
    log = clean
    size = offer_b(log, service)

    # The real B: "Update and restart" downloads and verifies it and starts its installer for
    # this very process; A ends by itself, the installer installs B over A and starts it.
    road, commands = play_update(log, tmp_path)
    assert_offered_b(road)
    start_a = log.starts()[0]
    assert (start_a["version"], start_a["pid"]) == (VERSION_A, road["pid"])
    assert road["endedByItself"] is True and road["status"] == 0
    assert_download_progress(update_records(road), size)
    command, = commands
    assert command.endswith(f' /P /UPDATE /PID={road["pid"]}'), command
    wine.wait_for(lambda: installed_version() == VERSION_B, timeout=90, what="B's uninstall entry")
    starts = wine.wait_for(lambda: len(log.starts()) == 2 and log.starts(), timeout=60, what="B to start")
    assert [(s["version"], s["arguments"], s["note"]) for s in starts[1:]] == [(VERSION_B, 0, None)]
    assert sorted(p.name for p in wine.INSTALL_DIR.iterdir()) == INSTALLED_FILES

    # B, up to date, hands over from its start-up window to the workspace through the real
    # setup step against the stand-in.
    _, b = wine.wait_for(lambda: len(road_lines(tmp_path)) == 2 and road_lines(tmp_path), timeout=90,
                         what="B to hand over and end")
    assert (b["version"], b["pid"]) == (VERSION_B, starts[1]["pid"])
    assert b["workspace"] is True and b["startupClosed"] is True and b["status"] == 0

    # The service saw the Windows channel asked for by both versions' setup steps, and one
    # download.
    state = service.call("GET", "/__test/updates")
    checks = {(c["target"], c["arch"], c["currentVersion"]) for c in state["checks"]}
    assert checks == {("windows", "x86_64", VERSION_A), ("windows", "x86_64", VERSION_B)}
    assert len(state["downloads"]) == 1
