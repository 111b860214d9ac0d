"""One user's installation of Quenbrastile in the Wine prefix: the two test installers, what a
finished installation looks like, and clearing it between tests."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import wine

VERSION_A = os.environ.get("QB_WINDOWS_VERSION_A", "0.2.0-beta.2")
VERSION_B = os.environ.get("QB_WINDOWS_VERSION_B", "0.2.0")
INSTALLER_A = Path(os.environ.get("QB_WINDOWS_INSTALLER_A", f"quenbrastile_{VERSION_A}_x64-setup.exe")).resolve()
INSTALLER_B = Path(os.environ.get("QB_WINDOWS_INSTALLER_B", f"quenbrastile_{VERSION_B}_x64-setup.exe")).resolve()

PROGRAM = wine.INSTALL_DIR / "quenbrastile.exe"
LOADER = wine.INSTALL_DIR / "WebView2Loader.dll"
UNINSTALLER = wine.INSTALL_DIR / "uninstall.exe"
INSTALLED_FILES = ["WebView2Loader.dll", "quenbrastile.exe", "uninstall.exe"]
# A file of the user's in the data folder that neither the program nor the installers read, so
# only an installer or uninstaller that clears the folder would remove it. (The program itself
# judges the session file, and removes one that can never open, as the test's would be.)
USER_FILE = wine.USER_DATA / "kept-by-the-user.txt"
# What the program makes in the data folder on every start: its web views' data.
WEB_DATA = wine.USER_DATA / "webview-client"
FAILURE_NOTE = wine.USER_DATA / "update-install-failure.json"


def remove_installation() -> None:
    """Whatever an earlier run left: the program folder, the shortcut, the uninstall entry and
    a failure note."""
    if wine.INSTALL_DIR.exists():
        for path in wine.INSTALL_DIR.iterdir():
            path.unlink()
        wine.INSTALL_DIR.rmdir()
    wine.SHORTCUT.unlink(missing_ok=True)
    FAILURE_NOTE.unlink(missing_ok=True)
    subprocess.run(["wine", "reg", "delete", wine.UNINSTALL_KEY, "/f"], env=wine.variables(),
                   capture_output=True, timeout=60)


def running_programs() -> list[str]:
    """The command lines of the installed program's running processes, as the host sees them in
    /proc: the path a test gave to wine, or the Windows path of a start from a Windows program."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            line = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        program = line.split(" ", 1)[0].replace("\\", "/").lower()
        if program.endswith("/quenbrastile/quenbrastile.exe"):
            found.append(line)
    return found


def wait_until_no_program_runs() -> None:
    """A program the installer started ends by itself soon after its start was recorded; the
    next step must not find it still holding the installed files or the single-instance claim."""
    wine.wait_for(lambda: not running_programs(), timeout=60, what="the installed program to end")


def installed_version() -> str | None:
    entry = wine.registry_values(wine.UNINSTALL_KEY)
    return entry and entry.get("DisplayVersion")


def install_silently(installer: Path, log: wine.StartLog) -> None:
    done = wine.run(installer, "/S", extra=log.variables())
    assert done.returncode == 0


def assert_installed(version: str) -> None:
    assert sorted(p.name for p in wine.INSTALL_DIR.iterdir()) == INSTALLED_FILES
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


