import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import wine  # noqa: E402


@pytest.fixture(scope="session")
def prefix():
    """The Wine prefix with the null display driver, so windows of the programs under test
    need no X server."""
    wine.use_null_display()
    return wine.PREFIX
