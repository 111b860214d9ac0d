"""The updater's Windows road under Wine, without a shell: the update driver
(tests/windows/update_driver.cpp, the real updates library of the Windows build) checks the local
service stand-in (running natively on the host), verifies the signed manifest's "windows-x86_64"
release, downloads and verifies version B's installer and starts it with ShellExecuteW; the
installer waits for the driver to end, installs B and starts it.
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

import pytest

import wine
from installation import (INSTALLED_FILES, INSTALLER_A, INSTALLER_B, VERSION_A, VERSION_B, install_silently,
                          installed_version)

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from test_relay import DevService  # noqa: E402  (the stand-in on the dev build's fixed port)

DRIVER = Path(os.environ.get("QB_WINDOWS_UPDATE_DRIVER", "qb_update_driver.exe")).resolve()
INSTALL_FAILED = "The update could not be installed. Please try again."

pytestmark = pytest.mark.skipif(not (DRIVER.exists() and INSTALLER_A.exists() and INSTALLER_B.exists()),
                                reason=f"the update driver or the installers are not built ({DRIVER})")


@pytest.fixture
def service(tmp_path):
    s = DevService(tmp_path)
    yield s
    s.stop()


def run_driver(folder: Path, log: wine.StartLog) -> tuple[int, list[dict], dict]:
    """Runs one check and installation as version A; answers the exit status, the records the
    updater emitted and the driver's result."""
    data = folder / "data"
    data.mkdir(exist_ok=True)
    records_file = folder / "records.jsonl"
    records_file.unlink(missing_ok=True)
    done = wine.run(DRIVER, wine.windows_path(data), wine.windows_path(records_file), extra=log.variables())
    lines = [json.loads(line) for line in records_file.read_text().splitlines()] if records_file.exists() else []
    assert lines and "result" in lines[-1], f"driver status {done.returncode}, log {lines}"
    return done.returncode, lines[:-1], lines[-1]["result"]


def assert_download_progress(records: list[dict], size: int) -> None:
    """The records of one installation: "installing" with the signed size as total from the first
    chunk on, and the bytes received growing to that size."""
    installing = [r for r in records if r["status"] == "installing"]
    assert installing and installing[0]["downloaded"] == 0 and installing[0]["total"] is None
    chunks = installing[1:]
    assert chunks and all(r["total"] == size for r in chunks)
    received = [r["downloaded"] for r in chunks]
    assert received == sorted(received) and received[-1] == size


def test_a_tampered_b_never_starts_and_the_signed_b_installs_and_starts(clean, service, tmp_path):
    log = clean
    install_silently(INSTALLER_A, log)
    size = INSTALLER_B.stat().st_size
    service.call("POST", "/__test/updates/release",
                 {"platform": "windows-x86_64", "version": VERSION_B, "installerFile": str(INSTALLER_B)})

    # One byte of the download changed: its size passes, its digest does not. Nothing starts.
    service.call("POST", "/__test/updates/installer", {"tampered": True})
    status, records, result = run_driver(tmp_path, log)
    assert status == 3 and result == {"install": INSTALL_FAILED}
    assert records[-1]["status"] == "failed" and records[-1]["error"] == INSTALL_FAILED
    assert records[-1]["canInstall"] is True and records[-1]["update"]["version"] == VERSION_B
    assert_download_progress(records, size)
    assert installed_version() == VERSION_A
    assert log.starts() == []

    # The real B: checked, downloaded, verified and started; the installer waits for the driver
    # to end, installs B over A and starts it.
    service.call("POST", "/__test/updates/installer", {"tampered": False})
    status, records, result = run_driver(tmp_path, log)
    assert (status, result) == (0, {"install": "installer started"})
    available = next(r for r in records if r["status"] == "available")
    assert available["update"]["version"] == VERSION_B and available["update"]["currentVersion"] == VERSION_A
    assert_download_progress(records, size)
    wine.wait_for(lambda: installed_version() == VERSION_B, timeout=90, what="B's uninstall entry")
    starts = wine.wait_for(log.starts, timeout=60, what="B to start")
    assert [(s["version"], s["arguments"], s["note"]) for s in starts] == [(VERSION_B, 0, None)]
    assert sorted(p.name for p in wine.INSTALL_DIR.iterdir()) == INSTALLED_FILES

    # The service saw the Windows channel asked for by version A, and two downloads.
    state = service.call("GET", "/__test/updates")
    assert {(c["target"], c["arch"], c["currentVersion"]) for c in state["checks"]} == {("windows", "x86_64", VERSION_A)}
    assert len(state["downloads"]) == 2
