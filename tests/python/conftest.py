import sys
import sysconfig
import time

import pytest

import tyrn_client


def panic_exception_class():
    return sys.modules["tyrn_client_runtime"].PanicException


FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def eventually(condition, timeout: float = 5.0) -> bool:
    """Whether condition() holds within `timeout` seconds, looking every 5 ms. Only for
    states that no event announces (a stream that ended, a thread that is gone)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


@pytest.fixture
def PanicException():
    return panic_exception_class()


@pytest.fixture
def mock_pair():
    """A stopped mock client with a short read time-out, and its handle."""
    client, handle = tyrn_client.TYRNClient.new_mock(timeout=0.01)
    yield client, handle
    client.stop()


@pytest.fixture
def started(mock_pair):
    client, handle = mock_pair
    client.start()
    return client, handle
