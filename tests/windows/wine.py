"""Running Windows programs under Wine for the installer tests, and reading what they left in
the Wine prefix (files, the registry) from outside.

The prefix is WINEPREFIX (the windows build's; scripts/check.sh starts its persistent
wineserver). Programs run with no display: the prefix's graphics driver is set to "null", so the
installer's passive progress window exists and works but is shown nowhere.
"""

from __future__ import annotations

import json
import os
import pwd
import subprocess
import time
from pathlib import Path

PREFIX = Path(os.environ.get("WINEPREFIX", Path.home() / ".wine")).resolve()
USER = pwd.getpwuid(os.getuid()).pw_name
PROFILE = PREFIX / "drive_c" / "users" / USER
LOCAL_APP_DATA = PROFILE / "AppData" / "Local"
ROAMING_APP_DATA = PROFILE / "AppData" / "Roaming"
START_MENU_PROGRAMS = ROAMING_APP_DATA / "Microsoft" / "Windows" / "Start Menu" / "Programs"

APP_ID = "com.quenbrastile.desktop"
INSTALL_DIR = LOCAL_APP_DATA / "Programs" / "Quenbrastile"
SHORTCUT = START_MENU_PROGRAMS / "Quenbrastile.lnk"
USER_DATA = ROAMING_APP_DATA / APP_ID
UNINSTALL_KEY = rf"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\{APP_ID}"


def variables(extra: dict[str, str] | None = None) -> dict[str, str]:
    return {**os.environ, "WINEPREFIX": str(PREFIX), "WINEDEBUG": "-all", **(extra or {})}


def windows_path(path: Path) -> str:
    """A host path as Wine's Z: drive shows it."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def host_path(path: str) -> Path:
    """A C: path of the prefix as a host path (case as Wine created it)."""
    assert path[:3].upper() == "C:\\", path
    return PREFIX / "drive_c" / Path(*path[3:].split("\\"))


def run(program: Path | str, *args: str, extra: dict[str, str] | None = None,
        timeout: float = 120) -> subprocess.CompletedProcess:
    """Runs a Windows program to its end. Its output goes nowhere: a pipe that a program it
    starts inherits would keep the caller waiting for that program too."""
    return subprocess.run(["wine", str(program), *args], env=variables(extra), stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)


def start(program: Path | str, *args: str, extra: dict[str, str] | None = None) -> subprocess.Popen:
    return subprocess.Popen(["wine", str(program), *args], env=variables(extra), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def use_null_display() -> None:
    done = subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics", "/d", "null", "/f"],
                          env=variables(), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr


def registry_values(key: str) -> dict[str, str] | None:
    """The values of a registry key as reg.exe prints them (REG_DWORD as 0x...), or None when
    the key does not exist."""
    done = subprocess.run(["wine", "reg", "query", key], env=variables(), capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0:
        if "unable to find" in (done.stdout + done.stderr).lower():
            return None
        raise RuntimeError(f"reg query {key} failed ({done.returncode}): {done.stdout}{done.stderr}")
    values = {}
    for line in done.stdout.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2]
        elif len(parts) == 2 and parts[1].startswith("REG_"):
            values[parts[0]] = ""
    return values


def wait_for(condition, timeout: float = 60, what: str = "condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.2)


class StartLog:
    """The file the installed test program (the real program with the scripted web view)
    appends one JSON record to on every start (QB_TEST_START_LOG): {"version", "pid",
    "arguments", "note", "codePage", "dpiAwareness"}."""

    def __init__(self, path: Path):
        self.path = path

    def variables(self) -> dict[str, str]:
        return {"QB_TEST_START_LOG": windows_path(self.path)}

    def starts(self) -> list[dict]:
        if not self.path.exists():
            return []
        return [json.loads(line) for line in self.path.read_text().splitlines()]
