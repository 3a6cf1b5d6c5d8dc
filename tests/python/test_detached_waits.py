"""Blocking calls let go of the interpreter while they wait: other threads (and the garbage
collector) run, a board played by a thread of the program answers, and a signal handler that
raises ends the wait, leaving the client as a time-out would.

Bounds on real time here are generous on purpose: they only tell "ended by the signal" from
"ended by the multi-second time-out".
"""

import gc
import os
import signal
import threading
import time

import pytest

import wire
from conftest import eventually
from pty_board import DEVICE_ID, ThreadBoard, device_info_answer
from tyrn import _native
from tyrn_client import TYRNClient

QUIET = 0.5  # the time-out of a wait nobody answers


def start_mock(log_path):
    client, device = TYRNClient.new_mock(timeout=QUIET)
    client.start()
    return client, device


# Each wait on a mock client whose device never answers, as (name, call).
WAITS = [
    ("telemetry", lambda client, device, _: client.get_data_packets(block=True)),
    ("request", lambda client, device, _: client.get_device_info(timeout_seconds=QUIET)),
    ("cancel", lambda client, device, _: client.cancel(timeout_seconds=QUIET)),
    (
        "calibration",
        lambda client, device, _: client.run_and_apply_magnetometer_calibration(
            1.0, apply_timeout_seconds=QUIET
        ),
    ),
    (
        "mock stream acknowledgement",
        lambda client, device, log: client.start_mock_log_stream(log, start_timeout_seconds=QUIET),
    ),
    ("device side", lambda client, device, _: device.wait_for_command_identifier(QUIET)),
]


@pytest.mark.parametrize("call", [call for _, call in WAITS], ids=[name for name, _ in WAITS])
def test_other_threads_collect_garbage_while_a_call_waits(call, tmp_path):
    log = tmp_path / "flight.log"
    log.write_bytes(b"")
    client, device = start_mock(log)
    # Set by the owner only once its call has returned: every collection counted before that
    # ran while the owner was inside the call.
    returned = threading.Event()
    during_wait = []

    def collect():
        while not returned.is_set():
            gc.collect()
            if not returned.is_set():
                during_wait.append(1)

    # Earlier tests' garbage is collected here, by its owner, not by the helper below.
    gc.collect()
    helper = threading.Thread(target=collect)
    helper.start()
    try:
        try:
            call(client, device, str(log))
        except OSError:
            pass  # the telemetry and acknowledgement waits end in their time-out failures
        finally:
            returned.set()
        helper.join()
    finally:
        client.stop()
    # Attached for the whole wait, the owner let the helper run once at most.
    assert len(during_wait) >= 3


def answering_board(before_answer=lambda identifier: None, after_answer=lambda identifier: None):
    """A board thread that answers every get-device-info and set-magnetometer-calibration
    command, between `before_answer` and `after_answer`."""

    def reply(identifier, _payload):
        before_answer(identifier)
        if identifier == wire.CMD_GET_DEVICE_INFO:
            return device_info_answer()
        if identifier == wire.CMD_SET_MAGNETOMETER_CALIBRATION:
            return wire.frame(wire.HEADER_RESPONSE, identifier, b"\x01")
        return None

    return ThreadBoard(reply, after_answer)


def test_a_board_played_by_a_thread_answers_while_the_owner_waits():
    # The answer can only come from a thread that runs (and allocates) during the wait.
    with answering_board(lambda _: gc.collect()) as board:
        with TYRNClient(board.path, timeout=5.0) as client:
            info = client.get_device_info(timeout_seconds=10.0)
            assert info is not None and info.id == DEVICE_ID


class Raised(Exception):
    pass


def raise_from_handler(*_):
    raise Raised


# (signal, handler installed for the test or None for Python's own, what the call ends with)
INTERRUPTIONS = [
    (signal.SIGINT, None, KeyboardInterrupt),
    (signal.SIGUSR1, raise_from_handler, Raised),
]


@pytest.mark.parametrize("signum, handler, raised", INTERRUPTIONS, ids=["ctrl-c", "own handler"])
def test_a_signal_handler_that_raises_ends_a_long_wait_and_the_client_stays_usable(
    signum, handler, raised
):
    commands = []

    def signal_first_command(identifier):
        commands.append(identifier)
        # The first command is written, so the owner is in (or entering) its wait; its answer
        # follows the signal, late, and is kept like any late reply.
        if len(commands) == 1:
            os.kill(os.getpid(), signum)

    previous = signal.signal(signum, handler) if handler else None
    try:
        with answering_board(signal_first_command) as board:
            with TYRNClient(board.path, timeout=5.0) as client:
                start = time.monotonic()
                with pytest.raises(raised):
                    client.get_device_info(timeout_seconds=30.0)
                assert time.monotonic() - start < 10.0
                for _ in range(2):
                    info = client.get_device_info(timeout_seconds=10.0)
                    assert info is not None and info.id == DEVICE_ID
    finally:
        if handler:
            signal.signal(signum, previous)


def test_a_handler_that_does_not_raise_runs_during_the_wait_and_the_wait_goes_on():
    handled = []
    answer_now = threading.Event()

    def handler(*_):
        handled.append(time.monotonic())
        answer_now.set()

    def signal_then_answer(identifier):
        if identifier != wire.CMD_GET_DEVICE_INFO:
            return  # the cancel that leaving the with-block writes
        os.kill(os.getpid(), signal.SIGUSR1)
        # The answer waits for the handler, which only runs if the owner's wait runs it.
        answer_now.wait(timeout=10.0)

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        with answering_board(signal_then_answer) as board:
            with TYRNClient(board.path, timeout=5.0) as client:
                info = client.get_device_info(timeout_seconds=30.0)
                returned = time.monotonic()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert info is not None and info.id == DEVICE_ID
    assert len(handled) == 1 and handled[0] < returned


def thread_count():
    return len(os.listdir("/proc/self/task"))


def test_an_interrupted_calibration_session_ends_its_threads_and_a_new_one_may_start():
    resets = []
    before = []

    def interrupt_first_collection(identifier):
        if identifier == wire.CMD_SET_MAGNETOMETER_CALIBRATION:
            resets.append(identifier)
            # Once the reset is acknowledged and the listener thread runs, the owner collects.
            if len(resets) == 1 and eventually(lambda: thread_count() > before[0]):
                os.kill(os.getpid(), signal.SIGINT)

    with answering_board(after_answer=interrupt_first_collection) as board:
        with TYRNClient(board.path, timeout=5.0) as client:
            before.append(thread_count())
            with pytest.raises(KeyboardInterrupt):
                client.run_and_apply_magnetometer_calibration(30.0, apply_timeout_seconds=10.0)
            assert thread_count() == before[0]
            # Not "Calibration already in progress": the session ended as a failed one does.
            assert client.run_and_apply_magnetometer_calibration(0.1, apply_timeout_seconds=10.0) is None


def test_another_thread_waits_for_the_clients_telemetry_without_calling_the_client():
    client, device = start_mock(None)
    try:
        signal_ = _native.telemetry_signal(client)
        seen = _native.telemetry_count(signal_)
        assert _native.wait_for_telemetry(signal_, seen, 0.01) is False
        woke = []
        waiter = threading.Thread(target=lambda: woke.append(_native.wait_for_telemetry(signal_, seen, 30.0)))
        waiter.start()
        wire.inject_telemetry(device, [wire.telemetry_values(timestamp=1.0)])
        waiter.join()
        assert woke == [True]
        assert [p.timestamp_seconds for p in client.get_data_packets()] == [1.0]
        assert _native.wait_for_telemetry(signal_, seen, 30.0) is True  # the count stays past
    finally:
        client.stop()


@pytest.mark.parametrize(
    "arguments, error",
    [
        ((3, 0, 1.0), TypeError),
        (("signal", -1, 1.0), OverflowError),
        (("signal", 0, -1.0), ValueError),
        (("signal", 0, float("nan")), ValueError),
        (("signal", 0, "1"), TypeError),
    ],
)
def test_a_telemetry_wait_refuses_what_is_no_signal_count_or_time_out(arguments, error):
    client, _ = start_mock(None)
    try:
        signal_ = _native.telemetry_signal(client)
        with pytest.raises(error):
            _native.wait_for_telemetry(*(signal_ if a == "signal" else a for a in arguments))
    finally:
        client.stop()


def test_the_telemetry_signal_is_given_only_on_the_clients_thread(PanicException):
    client, _ = start_mock(None)
    failures = []

    def take() -> None:
        try:
            _native.telemetry_signal(client)
        except BaseException as failure:
            failures.append(failure)

    try:
        helper = threading.Thread(target=take)
        helper.start()
        helper.join()
    finally:
        client.stop()
    assert len(failures) == 1 and isinstance(failures[0], PanicException)
    with pytest.raises(TypeError):
        _native.telemetry_signal(object())


def test_a_signal_handler_may_wait_on_the_device_handle_while_the_handle_waits():
    client, device = start_mock(None)
    nested = []

    def handler(*_):
        nested.append(device.wait_for_command_identifier(0.01))
        raise Raised

    entering = threading.Event()
    # With a GIL the sender only runs once the owner has let go of it, inside the wait.
    sender = threading.Thread(target=lambda: (entering.wait(), os.kill(os.getpid(), signal.SIGUSR1)))
    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        sender.start()
        entering.set()
        with pytest.raises(Raised):
            device.wait_for_command_identifier(30.0)
    finally:
        sender.join()
        signal.signal(signal.SIGUSR1, previous)
        client.stop()
    assert nested == [None]
