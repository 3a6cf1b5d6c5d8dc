import io
import subprocess
import sys
import sysconfig
import time

import pytest

import tyrn_client
from tyrn.sim import SimulatorError, find_sim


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


def _sim_available() -> bool:
    try:
        find_sim()
    except SimulatorError:
        return False
    return True


needs_sim = pytest.mark.skipif(not _sim_available(), reason="tyrn-sim cannot be found")


def tyrn(*args: object, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    """Runs the command in its own process, as a user would."""
    return subprocess.run(
        [sys.executable, "-m", "tyrn", *map(str, args)], capture_output=True, text=True, timeout=timeout
    )


def events_of(data: bytes) -> list[tuple[int, str]]:
    """The level and text of each message of a recording's events channel; the first says
    the recording started."""
    log = pytest.importorskip("foxglove_schemas_protobuf.Log_pb2", reason="foxglove-schemas-protobuf is not installed")
    from mcap.reader import make_reader

    events = [log.Log.FromString(m.data) for _, _, m in make_reader(io.BytesIO(data)).iter_messages(topics=["/tyrn/events"])]
    assert events[0].message.startswith("recording started by ")
    return [(event.level, event.message) for event in events]
