import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import harness  # noqa: E402


def pytest_collection_modifyitems(config, items):
    if not harness.APP.exists():
        skip = pytest.mark.skip(reason=f"the app is not built at {harness.APP}")
        for item in items:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def display():
    d = harness.Display()
    yield d
    d.close()


@pytest.fixture
def env():
    e = harness.Environment()
    yield e
    if not os.environ.get("QB_E2E_KEEP"):
        e.remove()


@pytest.fixture
def app(display, env):
    session = harness.Session(display, env)
    yield session
    session.close()


@pytest.fixture
def x11(display):
    client = harness.X11(display)
    yield client
    client.close()


@pytest.fixture
def service(tmp_path):
    """The local service stand-in, fresh for one test, on the dev build's fixed port."""
    from test_relay import DevService

    s = DevService(tmp_path)
    yield s
    s.stop()
