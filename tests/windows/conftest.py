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
    """No installation, and a session file of the user's that nothing may remove."""
    remove_installation()
    wine.USER_DATA.mkdir(parents=True, exist_ok=True)
    SESSION.write_bytes(b"the user's session")
    yield wine.StartLog(tmp_path / "starts.log")
    remove_installation()
    SESSION.unlink(missing_ok=True)
