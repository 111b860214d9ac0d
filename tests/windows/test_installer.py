"""The per-user Windows installer (packaging/windows/installer.nsi) under Wine, silently: install,
the update a running program starts ("/P" "/UPDATE" "/PID=<id>"), a refused update that leaves the
previous version running and saying why, and uninstalling.

The build packs the real program, with the scripted web view in place of the WebView2 runtime
(tests/windows/scripted_program.cpp), as version A and as version B (cmake/PackageWindows.cmake),
with the real WebView2Loader.dll beside it; its test entry point records each start in a log,
which shows which version runs, when, and what it made of the installer's failure note. Wine has
no WebView2 runtime, so every installation here is one on a computer without it.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

import wine
from installation import (FAILURE_NOTE, INSTALLED_FILES, INSTALLER_A, INSTALLER_B, LOADER, PROGRAM, UNINSTALLER,
                          USER_FILE, VERSION_A, VERSION_B, WEB_DATA, assert_installed, install_silently,
                          installed_version, wait_until_no_program_runs)

pytestmark = pytest.mark.skipif(not (INSTALLER_A.exists() and INSTALLER_B.exists()),
                                reason=f"the installers are not built ({INSTALLER_A}, {INSTALLER_B})")

FILE_HOLDER = Path(os.environ.get("QB_WINDOWS_FILE_HOLDER", "qb_file_holder.exe")).resolve()
WINDOW_PROBE = Path(os.environ.get("QB_WINDOWS_WINDOW_PROBE", "qb_window_probe.exe")).resolve()
WEBVIEW2_CLIENT = r"Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
WEBVIEW2_KEYS = {
    "machine": rf"HKLM\SOFTWARE\WOW6432Node\{WEBVIEW2_CLIENT}",
    "user": rf"HKCU\SOFTWARE\{WEBVIEW2_CLIENT}",
}
# An update whose program is already gone: a process id that names no process.
GONE = "/PID=4000000000"


def failure_sentence(why: str) -> str:
    """What the previous version shows for a failure note about B (the updates library's wording)."""
    return f"The update to Quenbrastile {VERSION_B}{why}, so the version you had started again."


def test_silent_install_update_from_a_running_version_and_uninstall_keep_the_users_data(clean):
    log = clean
    # No WebView2 runtime in the prefix: a silent installation asks nothing and installs anyway.
    assert all(wine.registry_values(key) is None for key in WEBVIEW2_KEYS.values())
    install_silently(INSTALLER_A, log)
    assert_installed(VERSION_A)
    # A plain installation starts nothing.
    assert log.starts() == []

    # Version A runs (held until the test lets it end) and starts B's installer as the updater
    # does. The installer waits for A: nothing changes while A runs.
    release = log.path.with_name("release-a")
    running = wine.start(PROGRAM, "--hold-until", wine.windows_path(release), extra=log.variables())
    try:
        start_a, = wine.wait_for(log.starts, timeout=30, what="A to start")
        assert start_a["version"] == VERSION_A and start_a["note"] is None
        update = wine.start(INSTALLER_B, "/P", "/UPDATE", f"/PID={start_a['pid']}", extra=log.variables())
        time.sleep(3)
        assert update.poll() is None, "the installer did not wait for the running program"
        assert installed_version() == VERSION_A
        assert [s["version"] for s in log.starts()] == [VERSION_A]

        release.touch()
        assert running.wait(timeout=30) == 0
        assert update.wait(timeout=60) == 0
    finally:
        release.touch()
        running.wait(timeout=30)

    # Then B is installed and started, as a user would start it (no arguments); a successful
    # update leaves no failure note.
    assert_installed(VERSION_B)
    starts = wine.wait_for(lambda: len(log.starts()) == 2 and log.starts(), timeout=30, what="B to start")
    assert starts[1]["version"] == VERSION_B and starts[1]["arguments"] == 0
    assert starts[1]["pid"] != start_a["pid"] and starts[1]["note"] is None
    assert not FAILURE_NOTE.exists()
    wait_until_no_program_runs()

    # The uninstall entry's quiet command removes the program, its shortcut and the entry; the
    # uninstaller finishes from a copy of itself, so the test waits for the result.
    assert wine.run(UNINSTALLER, "/S").returncode == 0
    wine.wait_for(lambda: not wine.INSTALL_DIR.exists(), timeout=60, what="the program folder to go")
    assert not wine.SHORTCUT.exists()
    assert wine.registry_values(wine.UNINSTALL_KEY) is None
    assert USER_FILE.read_bytes() == b"the user's file"


def test_an_update_whose_program_has_ended_installs_and_starts_the_new_version_at_once(clean):
    log = clean
    install_silently(INSTALLER_A, log)
    begun = time.monotonic()
    assert wine.run(INSTALLER_B, "/P", "/UPDATE", GONE, extra=log.variables()).returncode == 0
    assert time.monotonic() - begun < 30
    assert_installed(VERSION_B)
    assert [(s["version"], s["arguments"]) for s in wine.wait_for(log.starts, timeout=30, what="B to start")] == [
        (VERSION_B, 0)]
    wait_until_no_program_runs()

    # Installing the same version again replaces it in place and leaves nothing beside it.
    install_silently(INSTALLER_B, log)
    assert_installed(VERSION_B)


@pytest.mark.parametrize("pid", ["/PID=", "/PID=12a", "/PID=12345678901"])
def test_a_malformed_process_id_refuses_the_update_and_changes_nothing(clean, pid):
    log = clean
    install_silently(INSTALLER_A, log)
    refused = wine.run(INSTALLER_B, "/P", "/UPDATE", pid, extra=log.variables())
    assert refused.returncode == 2, pid
    assert installed_version() == VERSION_A
    # Nobody's program ended for a run typed by hand: nothing to restart, nothing to explain.
    assert log.starts() == []
    assert not FAILURE_NOTE.exists()


def assert_refused_update_left_a(log: wine.StartLog, sentence: str, reason: str) -> None:
    """After a refused update: A is installed as it was, its note names B and the reason, and A
    started again and read that note."""
    assert installed_version() == VERSION_A
    assert sorted(p.name for p in wine.INSTALL_DIR.iterdir()) == INSTALLED_FILES
    assert json.loads(FAILURE_NOTE.read_text()) == {"version": VERSION_B, "reason": reason}
    # Written through a temporary file that is gone again.
    # (beside the web data that the restarted A makes).
    assert {p.name for p in wine.USER_DATA.iterdir()} - {WEB_DATA.name} == {USER_FILE.name, FAILURE_NOTE.name}
    start, = wine.wait_for(log.starts, timeout=30, what="A to start again")
    assert (start["version"], start["arguments"], start["note"]) == (VERSION_A, 0, sentence)
    wait_until_no_program_runs()


@pytest.mark.parametrize("held", [PROGRAM, LOADER], ids=["program", "loader"])
def test_an_update_over_a_file_held_open_keeps_the_old_version_and_says_why(clean, held):
    """A virus scanner or Explorer holding one of the installed files (without letting it be
    renamed) makes the swap fail part way: what was moved aside moves back, A starts again and
    shows the note. Once the file is let go, the same update installs B."""
    log = clean
    install_silently(INSTALLER_A, log)
    ready, release = log.path.with_name("held"), log.path.with_name("let-go")
    holder = wine.start(FILE_HOLDER, wine.windows_path(held), wine.windows_path(ready), wine.windows_path(release))
    try:
        wine.wait_for(ready.exists, timeout=30, what="the file to be held")
        refused = wine.run(INSTALLER_B, "/P", "/UPDATE", GONE, extra=log.variables())
        assert refused.returncode == 3
        assert_refused_update_left_a(log, failure_sentence(" could not be installed"), "failed")
    finally:
        release.touch()
        assert holder.wait(timeout=30) == 0

    assert wine.run(INSTALLER_B, "/P", "/UPDATE", GONE, extra=log.variables()).returncode == 0
    assert_installed(VERSION_B)
    starts = wine.wait_for(lambda: len(log.starts()) == 2 and log.starts(), timeout=30, what="B to start")
    # B reads the note about its own version as done with, and removes it.
    assert (starts[1]["version"], starts[1]["note"]) == (VERSION_B, None)
    assert not FAILURE_NOTE.exists()


def test_a_second_installation_while_one_runs_is_refused_and_the_first_completes(clean):
    log = clean
    install_silently(INSTALLER_A, log)
    release = log.path.with_name("release-a")
    running = wine.start(PROGRAM, "--hold-until", wine.windows_path(release), extra=log.variables())
    try:
        start_a, = wine.wait_for(log.starts, timeout=30, what="A to start")
        first = wine.start(INSTALLER_B, "/P", "/UPDATE", f"/PID={start_a['pid']}", extra=log.variables())
        time.sleep(3)
        assert first.poll() is None
        # The second one gives up at once: "busy", and the installed A is started; that start
        # hands over to the running A and ends.
        assert wine.run(INSTALLER_B, "/P", "/UPDATE", GONE, extra=log.variables()).returncode == 6
        assert json.loads(FAILURE_NOTE.read_text()) == {"version": VERSION_B, "reason": "busy"}
        starts = wine.wait_for(lambda: len(log.starts()) == 2 and log.starts(), timeout=30, what="A to start again")
        assert (starts[1]["version"], starts[1]["note"]) == (
            VERSION_A, failure_sentence(" was not installed because another installation was running"))
        release.touch()
        assert running.wait(timeout=30) == 0
        assert first.wait(timeout=60) == 0
    finally:
        release.touch()
        running.wait(timeout=30)
    assert_installed(VERSION_B)


def resource_script(program: Path) -> str:
    """The resources of a Windows program as windres writes them out."""
    windres = shutil.which("x86_64-w64-mingw32-windres")
    if windres is None:
        pytest.skip("x86_64-w64-mingw32-windres is not installed")
    done = subprocess.run([windres, "-i", str(program), "-J", "coff", "-O", "rc"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def manifest_of(script: str) -> str:
    """The application manifest (RT_MANIFEST 1) of a resource script: its quoted lines joined."""
    block = re.search(r"^1 24 /\* RT_MANIFEST \*/\nBEGIN\n(.*?)^END", script, re.M | re.S)
    assert block, "no application manifest"
    parts = re.findall(r'"((?:[^"]|"")*)"', block.group(1))
    return "".join(parts).replace('""', '"').replace("\\n", "\n")


def test_the_installed_program_carries_its_manifest_icon_and_version_and_windows_applies_them(clean):
    log = clean
    install_silently(INSTALLER_A, log)
    script = resource_script(PROGRAM)

    numbers = re.match(r"(\d+)\.(\d+)\.(\d+)", VERSION_A).groups()
    assert re.search(rf"^ FILEVERSION {', '.join(numbers)}, 0$", script, re.M)
    assert re.search(rf"^ PRODUCTVERSION {', '.join(numbers)}, 0$", script, re.M)
    for name, value in [("FileVersion", VERSION_A), ("ProductVersion", VERSION_A), ("ProductName", "Quenbrastile"),
                        ("OriginalFilename", "quenbrastile.exe")]:
        assert f'VALUE "{name}", "{value}"' in script, name
    # Icon 1, the product mark at six sizes.
    assert re.search(r"^1 14 /\* RT_GROUP_ICON \*/\nBEGIN\n\s+0, 1, 6,", script, re.M), "no icon group 1 of six"

    manifest = manifest_of(script)
    for wanted in ['level="asInvoker"', 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"',
                   ">PerMonitorV2, PerMonitor<", ">true/pm<", ">UTF-8</activeCodePage>",
                   "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                   "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"]:
        assert wanted in manifest, wanted

    # Windows (here Wine) reads the manifest when the program starts: UTF-8 as the code page and
    # per-monitor DPI awareness (Wine 8 knows no second version of it; Windows 10 gives that).
    assert wine.run(PROGRAM, extra=log.variables()).returncode == 0
    start, = log.starts()
    assert start["codePage"] == 65001
    assert start["dpiAwareness"] in ("per-monitor-v2", "per-monitor")


def first_dialog(report: Path) -> tuple[str, str]:
    """Waits for the installer's first dialog (qb_window_probe answers a box with "No"); answers
    "box" or "wizard" and the dialog's texts."""
    report.unlink(missing_ok=True)
    assert wine.run(WINDOW_PROBE, wine.windows_path(report), "WebView2", "60").returncode == 0, "no dialog"
    kind, _, texts = report.read_text(encoding="utf-8").partition("\n")
    return kind, texts


@pytest.mark.parametrize("where, pv, told", [
    (None, None, True),
    ("user", "0.0.0.0", True),
    ("user", "120.0.2210.91", False),
    ("machine", "120.0.2210.91", False),
], ids=["none", "zero-version", "per-user", "machine-wide"])
def test_an_installation_with_questions_tells_of_a_missing_webview2_runtime_first(clean, where, pv, told):
    """Started by a person (no switches), the installer looks for the runtime's version under
    the machine-wide and the per-user EdgeUpdate client key before anything else; without one
    it names the runtime and where to get it, and answered "No" it goes on to its wizard."""
    key = WEBVIEW2_KEYS.get(where)
    if key:
        added = subprocess.run(["wine", "reg", "add", key, "/v", "pv", "/d", pv, "/f"], env=wine.variables(),
                               capture_output=True, text=True, timeout=60)
        assert added.returncode == 0, added.stdout + added.stderr
    setup = wine.start(INSTALLER_A)
    try:
        report = clean.path.with_name("dialog.txt")
        kind, texts = first_dialog(report)
        if told:
            assert kind == "box", texts
            assert "needs the Microsoft Edge WebView2 Runtime" in texts
            assert "https://developer.microsoft.com/microsoft-edge/webview2/" in texts
            kind, texts = first_dialog(report)
        assert kind == "wizard", texts
        assert "Choose Install Location" in texts
    finally:
        setup.kill()
        setup.wait(timeout=30)
        if key:
            subprocess.run(["wine", "reg", "delete", key, "/f"], env=wine.variables(), capture_output=True,
                           timeout=60)
    assert not wine.INSTALL_DIR.exists()
