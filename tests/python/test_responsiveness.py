"""The reader does not wait on the client's time-out: commands and stops are served at
once, an idle client costs nothing, and a wait ends as soon as the link hangs up.

Real-time bounds here are generous on purpose: each only tells "served at once" from
"served after the client's multi-second time-out" (or never).
"""

import time

import pytest

from pty_board import DEVICE_ID, PtyBoard
from tyrn_client import TYRNClient


def elapsed(call):
    start = time.monotonic()
    result = call()
    return result, time.monotonic() - start


def test_a_command_on_a_pty_is_answered_long_before_the_clients_timeout():
    with PtyBoard("answer") as board:
        with TYRNClient(board.path, timeout=5.0) as client:
            for _ in range(3):
                info, seconds = elapsed(lambda: client.get_device_info(timeout_seconds=30.0))
                assert info is not None and info.id == DEVICE_ID
                assert seconds < 2.5


@pytest.mark.parametrize("timeout", [0.0, 5.0, 1e9])
def test_stop_is_prompt_whatever_the_clients_timeout(timeout):
    with PtyBoard("answer") as board:
        client = TYRNClient(board.path, timeout=timeout)
        client.start()
        _, seconds = elapsed(client.stop)
        assert seconds < 2.5
        assert not client.is_running()


def test_a_hang_up_ends_a_long_wait_with_the_links_failure():
    with PtyBoard("hang-up") as board:
        with TYRNClient(board.path) as client:
            start = time.monotonic()
            with pytest.raises(OSError) as failure:
                client.get_device_info(timeout_seconds=60.0)
            assert time.monotonic() - start < 10.0
            assert failure.value.args == ("Serial port disconnected",)
            assert not client.is_running()
            with pytest.raises(OSError, match="^Command channel closed$"):
                client.get_device_info(timeout_seconds=1.0)


def test_a_mock_command_reaches_the_device_long_before_the_clients_timeout():
    client, device = TYRNClient.new_mock(timeout=5.0)
    with client:
        client.reboot()
        identifier, seconds = elapsed(lambda: device.wait_for_command_identifier(4.0))
        assert identifier == 4
        assert seconds < 2.5
        _, seconds = elapsed(client.stop)
        assert seconds < 2.5


def cpu_seconds_while_idle(client, wall_seconds=0.5):
    client.start()
    start = time.process_time()
    time.sleep(wall_seconds)
    used = time.process_time() - start
    client.stop()
    return used


def test_an_idle_client_with_a_zero_timeout_does_not_spin():
    mock_client, _ = TYRNClient.new_mock(timeout=0.0)
    # A spinning reader burns the whole half second of a core.
    assert cpu_seconds_while_idle(mock_client) < 0.2
    with PtyBoard("answer") as board:
        assert cpu_seconds_while_idle(TYRNClient(board.path, timeout=0.0)) < 0.2
