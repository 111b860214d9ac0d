"""The per-user Windows installer (packaging/windows/installer.nsi) under Wine, silently: install,
the update a running program starts ("/P" "/UPDATE" "/PID=<id>"), and uninstalling.

The build packs a stand-in program as version A and as version B (cmake/PackageWindows.cmake);
the stand-in records each start in a log, which shows which version runs and when.
"""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path

import pytest

import wine

VERSION_A = os.environ.get("QB_WINDOWS_VERSION_A", "0.2.0-beta.2")
VERSION_B = os.environ.get("QB_WINDOWS_VERSION_B", "0.2.0")
INSTALLER_A = Path(os.environ.get("QB_WINDOWS_INSTALLER_A", f"quenbrastile_{VERSION_A}_x64-setup.exe")).resolve()
INSTALLER_B = Path(os.environ.get("QB_WINDOWS_INSTALLER_B", f"quenbrastile_{VERSION_B}_x64-setup.exe")).resolve()

pytestmark = pytest.mark.skipif(not (INSTALLER_A.exists() and INSTALLER_B.exists()),
                                reason=f"the installers are not built ({INSTALLER_A}, {INSTALLER_B})")

PROGRAM = wine.INSTALL_DIR / "quenbrastile.exe"
UNINSTALLER = wine.INSTALL_DIR / "uninstall.exe"
SESSION = wine.USER_DATA / "desktop-auth-session.bin"


def remove_installation() -> None:
    """Whatever an earlier run left: the program folder, the shortcut and the uninstall entry."""
    for path in (PROGRAM, UNINSTALLER, wine.INSTALL_DIR / "quenbrastile.exe.new", wine.SHORTCUT):
        path.unlink(missing_ok=True)
    if wine.INSTALL_DIR.exists():
        wine.INSTALL_DIR.rmdir()
    subprocess.run(["wine", "reg", "delete", wine.UNINSTALL_KEY, "/f"], env=wine.variables(),
                   capture_output=True, timeout=60)


@pytest.fixture
def clean(prefix, tmp_path):
    """No installation, and a session file of the user's that nothing may remove."""
    remove_installation()
    wine.USER_DATA.mkdir(parents=True, exist_ok=True)
    SESSION.write_bytes(b"the user's session")
    yield wine.StartLog(tmp_path / "starts.log")
    remove_installation()
    SESSION.unlink(missing_ok=True)


def installed_version() -> str | None:
    entry = wine.registry_values(wine.UNINSTALL_KEY)
    return entry and entry.get("DisplayVersion")


def install_silently(installer: Path, log: wine.StartLog) -> None:
    done = wine.run(installer, "/S", extra=log.variables())
    assert done.returncode == 0


def assert_installed(version: str) -> None:
    assert sorted(p.name for p in wine.INSTALL_DIR.iterdir()) == ["quenbrastile.exe", "uninstall.exe"]
    entry = wine.registry_values(wine.UNINSTALL_KEY)
    assert entry is not None, "no uninstall entry"
    location = entry["InstallLocation"]
    assert wine.host_path(location) == wine.INSTALL_DIR
    assert entry["DisplayName"] == "Quenbrastile"
    assert entry["DisplayVersion"] == version
    assert entry["UninstallString"] == f'"{location}\\uninstall.exe"'
    assert entry["QuietUninstallString"] == f'"{location}\\uninstall.exe" /S'
    assert entry["DisplayIcon"] == f'"{location}\\quenbrastile.exe",0'
    assert entry["NoModify"] == entry["NoRepair"] == "0x1"
    # The shortcut names the installed program (a .lnk keeps the target's path as text).
    link = wine.SHORTCUT.read_bytes()
    target = f"{location}\\quenbrastile.exe"
    assert target.encode("utf-16-le") in link or target.encode() in link, link


def test_silent_install_update_from_a_running_version_and_uninstall_keep_the_users_data(clean):
    log = clean
    install_silently(INSTALLER_A, log)
    assert_installed(VERSION_A)
    # A plain installation starts nothing.
    assert log.starts() == []

    # Version A runs (held until the test lets it end) and starts B's installer as the updater
    # does. The installer waits for A: nothing changes while A runs.
    release = log.path.with_name("release-a")
    running = wine.start(PROGRAM, "--hold-until", wine.windows_path(release), extra=log.variables())
    try:
        (version, a_pid, _), = wine.wait_for(log.starts, timeout=30, what="A to start")
        assert version == VERSION_A
        update = wine.start(INSTALLER_B, "/P", "/UPDATE", f"/PID={a_pid}", extra=log.variables())
        time.sleep(3)
        assert update.poll() is None, "the installer did not wait for the running program"
        assert installed_version() == VERSION_A
        assert [s[0] for s in log.starts()] == [VERSION_A]

        release.touch()
        assert running.wait(timeout=30) == 0
        assert update.wait(timeout=60) == 0
    finally:
        release.touch()
        running.wait(timeout=30)

    # Then B is installed and started, as a user would start it (no arguments).
    assert_installed(VERSION_B)
    starts = wine.wait_for(lambda: len(log.starts()) == 2 and log.starts(), timeout=30, what="B to start")
    assert starts[1][0] == VERSION_B and starts[1][2] == 0 and starts[1][1] != a_pid

    # The uninstall entry's quiet command removes the program, its shortcut and the entry; the
    # uninstaller finishes from a copy of itself, so the test waits for the result.
    assert wine.run(UNINSTALLER, "/S").returncode == 0
    wine.wait_for(lambda: not wine.INSTALL_DIR.exists(), timeout=60, what="the program folder to go")
    assert not wine.SHORTCUT.exists()
    assert wine.registry_values(wine.UNINSTALL_KEY) is None
    assert SESSION.read_bytes() == b"the user's session"


def test_an_update_whose_program_has_ended_installs_and_starts_the_new_version_at_once(clean):
    log = clean
    install_silently(INSTALLER_A, log)
    # A process id that names no process: the program has already gone.
    begun = time.monotonic()
    assert wine.run(INSTALLER_B, "/P", "/UPDATE", "/PID=4000000000", extra=log.variables()).returncode == 0
    assert time.monotonic() - begun < 30
    assert_installed(VERSION_B)
    assert [(s[0], s[2]) for s in wine.wait_for(log.starts, timeout=30, what="B to start")] == [(VERSION_B, 0)]

    # Installing the same version again replaces it in place and leaves nothing beside it.
    install_silently(INSTALLER_B, log)
    assert_installed(VERSION_B)


@pytest.mark.parametrize("pid", ["/PID=", "/PID=12a", "/PID=12345678901"])
def test_a_malformed_process_id_refuses_the_update_and_changes_nothing(clean, pid):
    log = clean
    install_silently(INSTALLER_A, log)
    refused = wine.run(INSTALLER_B, "/P", "/UPDATE", pid, extra=log.variables())
    assert refused.returncode != 0, pid
    assert installed_version() == VERSION_A
    assert log.starts() == []
