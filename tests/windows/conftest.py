import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import wine  # noqa: E402
from installation import USER_FILE, remove_installation, wait_until_no_program_runs  # noqa: E402


@pytest.fixture(scope="session")
def prefix():
    """The Wine prefix with the null display driver, so windows of the programs under test
    need no X server."""
    wine.use_null_display()
    return wine.PREFIX


@pytest.fixture
def clean(prefix, tmp_path):
    """No installation, and a data folder holding only a file of the user's that nothing may
    remove. Earlier programs of the run (the shell's tests) leave their own files in
    the same user's data folder, so it starts empty."""
    remove_installation()
    shutil.rmtree(wine.USER_DATA, ignore_errors=True)
    wine.USER_DATA.mkdir(parents=True, exist_ok=True)
    USER_FILE.write_bytes(b"the user's file")
    yield wine.StartLog(tmp_path / "starts.log")
    wait_until_no_program_runs()
    remove_installation()
    # What the installed versions recorded (the update channel's high-water mark, window state,
    # web data) goes too: the shell's tests of a later run in the same prefix read this folder.
    shutil.rmtree(wine.USER_DATA, ignore_errors=True)
