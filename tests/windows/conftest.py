import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import wine  # noqa: E402
from installation import SESSION, remove_installation  # noqa: E402


@pytest.fixture(scope="session")
def prefix():
    """The Wine prefix with the null display driver, so windows of the programs under test
    need no X server."""
    wine.use_null_display()
    return wine.PREFIX


@pytest.fixture
def clean(prefix, tmp_path):
    """No installation, and a data folder holding only a session file of the user's that
    nothing may remove. Earlier programs of the run (the shell's tests) leave their own files in
    the same user's data folder, so it starts empty."""
    remove_installation()
    shutil.rmtree(wine.USER_DATA, ignore_errors=True)
    wine.USER_DATA.mkdir(parents=True, exist_ok=True)
    SESSION.write_bytes(b"the user's session")
    yield wine.StartLog(tmp_path / "starts.log")
    remove_installation()
    SESSION.unlink(missing_ok=True)
