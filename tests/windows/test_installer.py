"""The per-user Windows installer (packaging/windows/installer.nsi) under Wine, silently: install,
the update a running program starts ("/P" "/UPDATE" "/PID=<id>"), and uninstalling.

The build packs a stand-in program as version A and as version B (cmake/PackageWindows.cmake);
the stand-in records each start in a log, which shows which version runs and when.
"""

from __future__ import annotations

import time

import pytest

import wine
from installation import (INSTALLER_A, INSTALLER_B, PROGRAM, SESSION, UNINSTALLER, VERSION_A, VERSION_B,
                          assert_installed, install_silently, installed_version)

pytestmark = pytest.mark.skipif(not (INSTALLER_A.exists() and INSTALLER_B.exists()),
                                reason=f"the installers are not built ({INSTALLER_A}, {INSTALLER_B})")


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
