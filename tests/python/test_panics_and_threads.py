"""PanicException, thread affinity, drops on foreign threads and borrow conflicts."""
import gc
import math
import os
import sys
import threading

import pytest

import wire
from conftest import eventually, panic_exception_class
from tyrn_client import TYRNClient

NEGATIVE = "cannot convert float seconds to Duration: value is negative"
TOO_BIG = "cannot convert float seconds to Duration: value is either too big or NaN"


def run_in_thread(function):
    """Runs `function` on a new thread; returns (result, exception)."""
    outcome = {}

    def body():
        try:
            outcome["result"] = function()
        except BaseException as error:  # PanicException is not an Exception
            outcome["error"] = error

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return outcome.get("result"), outcome.get("error")


def os_thread_count():
    return len(os.listdir("/proc/self/task"))


class Reenter:
    """A float-convertible argument whose conversion calls back into the client."""

    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 0.0


# ---- PanicException ----------------------------------------------------------------------

def test_panic_escapes_except_exception(mock_pair):
    client, _ = mock_pair
    caught_by = None
    try:
        try:
            client.cancel(timeout_seconds=-1.0)
        except Exception:
            caught_by = "Exception"
    except BaseException as error:
        caught_by = "BaseException"
        assert type(error) is panic_exception_class()
        assert error.args == (NEGATIVE,)
    assert caught_by == "BaseException"


@pytest.mark.parametrize("call, message", [
    (lambda c, h: TYRNClient.new_mock(timeout=-1.0), NEGATIVE),
    (lambda c, h: TYRNClient.new_mock(timeout=math.nan), TOO_BIG),
    (lambda c, h: TYRNClient.new_mock(timeout=2.0 ** 64), TOO_BIG),
    (lambda c, h: c.get_device_info(timeout_seconds=-0.5), NEGATIVE),
    (lambda c, h: c.get_device_config(timeout_seconds=math.inf), TOO_BIG),
    (lambda c, h: c.set_device_config("n", 1, __import__("tyrn_client").DeviceProtocol.USB, -1),
     NEGATIVE),
    (lambda c, h: c.get_calibration(timeout_seconds=math.nan), TOO_BIG),
    (lambda c, h: c.run_and_apply_magnetometer_calibration(-1.0, 0.0), NEGATIVE),
    (lambda c, h: c.run_and_apply_magnetometer_calibration(0.0, -1.0), NEGATIVE),
    (lambda c, h: c.start_mock_log_stream("x.log", start_timeout_seconds=-1.0), NEGATIVE),
    (lambda c, h: h.wait_for_command_identifier(-1.0), NEGATIVE),
    (lambda c, h: h.wait_for_command_identifier(math.nan), TOO_BIG),
    (lambda c, h: c.cancel(timeout_seconds=1.5e19), "overflow when adding duration to instant"),
])
def test_invalid_durations_raise_panic(mock_pair, call, message):
    with pytest.raises(panic_exception_class()) as info:
        call(*mock_pair)
    assert info.value.args == (message,)


def test_blocking_read_with_negative_stored_timeout_panics():
    client, _ = TYRNClient.new_mock(timeout=0.0)
    assert client.get_data_packets(block=False) == []
    with pytest.raises(OSError) as info:
        client.get_data_packets(block=True)
    assert info.value.args == ("timed out waiting on channel",)


def test_pending_failure_comes_before_duration_checks(mock_pair):
    client, handle = mock_pair
    handle.inject_response(wire.CMD_START_MOCK, b"\x01")
    client.start_mock_log_stream("/nonexistent.log", speed=0.0, start_timeout_seconds=2.0,
                                 cancel_on_finish=False)
    assert eventually(lambda: not client.is_mock_log_streaming())
    with pytest.raises(OSError) as info:
        client.get_device_info(timeout_seconds=-1)
    assert info.value.args == ("speed must be > 0",)
    assert info.value.errno is None and info.value.strerror is None
    assert isinstance(info.value, IOError)
    # One queued text is reported once; the duration check then applies.
    with pytest.raises(panic_exception_class()):
        client.get_device_info(timeout_seconds=-1)


# ---- Thread affinity -----------------------------------------------------------------------

@pytest.mark.parametrize("call, path", [
    (lambda c, h: c.is_running(), "tyrn_client::TYRNClient"),
    (lambda c, h: c.ensure_ok(), "tyrn_client::TYRNClient"),
    (lambda c, h: c.start(), "tyrn_client::TYRNClient"),
    (lambda c, h: c.get_device_info(0.0), "tyrn_client::TYRNClient"),
    (lambda c, h: c.__enter__(), "tyrn_client::TYRNClient"),
    (lambda c, h: h.inject_response(1, b""), "tyrn_client::MockDeviceHandle"),
    (lambda c, h: h.wait_for_command_identifier(0.0), "tyrn_client::MockDeviceHandle"),
])
def test_calls_from_a_foreign_thread_panic(mock_pair, call, path):
    _, error = run_in_thread(lambda: call(*mock_pair))
    assert type(error) is panic_exception_class()
    assert f"{path} is unsendable, but sent to another thread" in str(error)
    assert len(error.args) == 1
    client, _ = mock_pair
    assert client.is_running() is False  # nothing happened, and the object still works


def test_binding_errors_come_before_the_thread_check(mock_pair):
    client, _ = mock_pair
    _, error = run_in_thread(lambda: client.start(1))
    assert type(error) is TypeError


def test_conversion_in_a_foreign_thread_is_not_reached(mock_pair):
    client, _ = mock_pair
    touched = []
    _, error = run_in_thread(lambda: client.cancel(Reenter(lambda: touched.append(1))))
    assert type(error) is panic_exception_class()
    assert touched == []


# ---- Dropping on a foreign thread --------------------------------------------------------

@pytest.fixture
def unraisable():
    # Garbage of earlier tests goes first, on its owner's thread: a mock pair made by the main
    # thread and collected on another would be reported in this test.
    gc.collect()
    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda report: seen.append((report.exc_type, str(report.exc_value)))
    yield seen
    sys.unraisablehook = previous


def made_on_another_thread(start):
    """A mock pair whose owner thread has ended. The last reference then goes away on this
    thread, which is foreign to the objects (on a free-threaded interpreter an object
    dropped elsewhere while its owner still runs is freed by the owner)."""
    def make():
        client, handle = TYRNClient.new_mock(timeout=0.01)
        if start:
            client.start()
        return [client, handle]

    pair, error = run_in_thread(make)
    assert error is None
    return pair


def test_client_dropped_on_a_foreign_thread_is_reported_and_still_stopped(unraisable):
    pair = made_on_another_thread(start=True)
    with_reader = os_thread_count()
    del pair[0]
    assert unraisable == [
        (RuntimeError, "tyrn_client::TYRNClient is unsendable, but is being dropped on another thread")]
    # Destroyed all the same: its reader thread has ended.
    assert eventually(lambda: os_thread_count() <= with_reader - 1)
    assert type(pair[0]).__name__ == "MockDeviceHandle"


def test_handle_dropped_on_a_foreign_thread_is_reported(unraisable):
    pair = made_on_another_thread(start=False)
    del pair[1]
    assert unraisable == [
        (RuntimeError,
         "tyrn_client::MockDeviceHandle is unsendable, but is being dropped on another thread")]


def test_drop_on_the_owner_thread_reports_nothing(unraisable):
    client, handle = TYRNClient.new_mock(timeout=0.01)
    client.start()
    del client, handle
    gc.collect()
    assert unraisable == []


# ---- Borrow conflicts ------------------------------------------------------------------------

def test_shared_call_during_an_exclusive_one_is_refused(mock_pair):
    client, _ = mock_pair
    with pytest.raises(RuntimeError) as info:
        client.cancel(timeout_seconds=Reenter(client.is_running))
    assert info.value.args == ("Already mutably borrowed",)
    assert client.is_running() is False  # the borrow was released


def test_exclusive_call_during_an_exclusive_one_is_refused(mock_pair):
    client, _ = mock_pair
    with pytest.raises(RuntimeError) as info:
        client.cancel(timeout_seconds=Reenter(client.start))
    assert info.value.args == ("Already borrowed",)
    assert client.is_running() is False


@pytest.mark.parametrize("reenter", [
    lambda c: c.__enter__(),
    lambda c: c.__exit__(None, None, None),
])
def test_context_manager_borrow_conflict_panics(mock_pair, reenter):
    client, _ = mock_pair
    with pytest.raises(panic_exception_class()) as info:
        client.get_device_info(timeout_seconds=Reenter(lambda: reenter(client)))
    assert str(info.value).startswith("Already borrowed")
    assert client.get_device_info(timeout_seconds=0.0) is None


def test_shared_calls_nest(mock_pair):
    client, handle = mock_pair
    client.start()

    class Identifier:
        def __index__(self):
            assert handle.wait_for_command_identifier(0.0) is None
            assert client.is_running() is True
            return 1

    handle.inject_response(Identifier(), b"")
