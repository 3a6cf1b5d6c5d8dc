"""Every TYRNClient and MockDeviceHandle method, end to end over a mock device.

Responses are injected before the call that waits for them: a waiting call keeps the
interpreter, so nothing else in this process runs meanwhile."""
import errno
import struct

import pytest

import wire
from tyrn_client import (CalibrationValues, DeviceConfig, DeviceInfo, DeviceProtocol,
                         MockDeviceHandle, TYRNClient)

IDENTITY = [1.0, 0, 0, 0, 1.0, 0, 0, 0, 1.0]


def write_log(path, records):
    """A log file: a 286-byte header and `records` accelerometer records at tick 0."""
    record = b"A" + struct.pack("<I3h", 0, 0, 0, 2048)
    path.write_bytes(b"\0" * 286 + record * records)
    return str(path)


def sent(handle, count=1, timeout=2.0):
    return [handle.wait_for_command_identifier(timeout) for _ in range(count)]


def test_new_mock_gives_a_stopped_client_and_its_handle():
    pair = TYRNClient.new_mock()
    assert type(pair) is tuple and len(pair) == 2
    client, handle = pair
    assert type(client) is TYRNClient and type(handle) is MockDeviceHandle
    assert client.is_running() is False
    client.start()
    assert client.is_running() is True
    client.start()
    client.stop()
    client.stop()
    assert client.is_running() is False


def test_lifecycle_and_queries(started):
    client, handle = started
    assert client.ensure_ok() is None
    assert client.get_data_packets() == []

    handle.inject_response(wire.CMD_GET_DEVICE_INFO, wire.device_info_payload(0x1122, b"1.2.3"))
    info = client.get_device_info()
    assert type(info) is DeviceInfo and (info.id, info.firmware_version) == (0x1122, "1.2.3")

    handle.inject_response(wire.CMD_GET_DEVICE_CONFIG, wire.device_config_payload(b"board", 500, 4))
    config = client.get_device_config(timeout_seconds=2.0)
    assert type(config) is DeviceConfig
    assert (config.name, config.frequency, config.protocol) == ("board", 500, DeviceProtocol.SPI)

    handle.inject_response(wire.CMD_GET_CALIBRATION, wire.calibration_payload([0.5] * 36))
    calibration = client.get_calibration(2.0)
    assert type(calibration) is CalibrationValues
    assert calibration.magnetometer_scale_matrix == [0.5] * 9

    assert sent(handle, 3) == [wire.CMD_GET_DEVICE_INFO, wire.CMD_GET_DEVICE_CONFIG,
                               wire.CMD_GET_CALIBRATION]


@pytest.mark.parametrize("call, identifier", [
    (lambda c: c.set_device_config("board", 100, DeviceProtocol.UART), wire.CMD_SET_DEVICE_CONFIG),
    (lambda c: c.set_magnetometer_calibration([1, 2, 3], IDENTITY), wire.CMD_SET_MAGNETOMETER_CALIBRATION),
    (lambda c: c.set_imu_calibration([0] * 3, IDENTITY, [0] * 3, IDENTITY, 2.0),
     wire.CMD_SET_IMU_CALIBRATION),
    (lambda c: c.cancel(), wire.CMD_CANCEL),
])
@pytest.mark.parametrize("ack, result", [(b"\x01", True), (b"\x00", False), (b"\x02", False)])
def test_acknowledged_commands(started, call, identifier, ack, result):
    client, handle = started
    handle.inject_response(identifier, ack)
    assert call(client) is result
    assert sent(handle) == [identifier]


def test_unanswered_requests_time_out_quietly(started):
    client, handle = started
    assert client.get_device_info(timeout_seconds=0.05) is None
    assert client.get_calibration(0.0) is None
    assert client.cancel(timeout_seconds=0.05) is False
    # A late answer is kept for the next request of its kind.
    handle.inject_response(wire.CMD_GET_DEVICE_INFO, wire.device_info_payload(7, b"late"))
    assert client.get_device_info(2.0).firmware_version == "late"


def test_reboot_returns_at_once_and_sends_the_command(started):
    client, handle = started
    assert client.reboot() is None
    assert sent(handle) == [wire.CMD_REBOOT]


def test_blocking_packet_read_times_out(started):
    client, _ = started
    with pytest.raises(OSError) as info:
        client.get_data_packets(block=True)
    assert info.value.args == ("timed out waiting on channel",)
    assert info.value.errno is None


def test_mock_log_stream_replays_and_reports_the_records_sent(started, tmp_path):
    client, handle = started
    log = write_log(tmp_path / "five.log", 5)
    handle.inject_response(wire.CMD_START_MOCK, b"\x01")
    assert client.start_mock_log_stream(log, realtime=False, chunk_size=64,
                                        start_timeout_seconds=2.0, cancel_on_finish=False) is None
    assert sent(handle) == [wire.CMD_START_MOCK]
    # The header frame and the five records come through the mock link.
    assert sent(handle, 6)[0] == ord("H")
    assert client.stop_mock_log_stream(cancel_device=False) == 5
    assert client.is_mock_log_streaming() is False
    assert client.stop_mock_log_stream(cancel_device=True, block=True) is None
    assert sent(handle) == [wire.CMD_CANCEL]


@pytest.mark.parametrize("ack, message", [
    (b"\x00", "Device rejected mock mode"),
    (None, "Timed out waiting for mock acknowledgement"),
])
def test_mock_log_stream_start_failures(started, tmp_path, ack, message):
    client, handle = started
    if ack is not None:
        handle.inject_response(wire.CMD_START_MOCK, ack)
    with pytest.raises(OSError) as info:
        client.start_mock_log_stream(write_log(tmp_path / "l.log", 1), start_timeout_seconds=0.05)
    assert info.value.args == (message,)


def test_mock_log_stream_starts_a_stopped_client(mock_pair, tmp_path):
    client, handle = mock_pair
    handle.inject_response(wire.CMD_START_MOCK, b"\x01")
    client.start_mock_log_stream(write_log(tmp_path / "l.log", 0), start_timeout_seconds=2.0)
    assert client.is_running() is True
    client.stop_mock_log_stream()


def test_a_failed_stream_is_reported_by_the_next_call(started):
    client, handle = started
    handle.inject_response(wire.CMD_START_MOCK, b"\x01")
    client.start_mock_log_stream("/nonexistent/missing.log", start_timeout_seconds=2.0,
                                 cancel_on_finish=False)
    with pytest.raises(OSError) as info:
        client.stop_mock_log_stream(cancel_device=False)
    assert "No such file or directory" in info.value.args[0]
    with pytest.raises(OSError) as queued:
        client.ensure_ok()
    assert queued.value.args == info.value.args
    assert client.ensure_ok() is None


@pytest.mark.parametrize("reset", [b"\x00", None])
def test_calibration_without_an_acknowledged_reset_returns_none(started, capfd, reset):
    client, handle = started
    if reset is not None:
        handle.inject_response(wire.CMD_SET_MAGNETOMETER_CALIBRATION, reset)
    assert client.run_and_apply_magnetometer_calibration(0.0, apply_timeout_seconds=0.05) is None
    assert sent(handle) == [wire.CMD_SET_MAGNETOMETER_CALIBRATION]
    assert capfd.readouterr().out == ""


def test_calibration_without_readings_returns_none(started, capfd):
    client, handle = started
    handle.inject_response(wire.CMD_SET_MAGNETOMETER_CALIBRATION, b"\x01")
    assert client.run_and_apply_magnetometer_calibration(collection_duration_seconds=0.05) is None
    assert capfd.readouterr().out == ""
    # Only the neutral reset went out; a second session works the same way.
    handle.inject_response(wire.CMD_SET_MAGNETOMETER_CALIBRATION, b"\x01")
    assert client.run_and_apply_magnetometer_calibration(0.0) is None
    assert sent(handle, 3) == [wire.CMD_SET_MAGNETOMETER_CALIBRATION] * 2 + [None]


def test_context_manager_starts_and_stops(mock_pair):
    client, handle = mock_pair
    with client as entered:
        assert entered is client
        assert client.is_running() is True
    assert client.is_running() is False
    # Leaving cancels the device.
    assert sent(handle) == [wire.CMD_CANCEL]


def test_context_manager_lets_the_exception_through_and_stops(mock_pair):
    client, _ = mock_pair
    with pytest.raises(KeyError):
        with client:
            raise KeyError("boom")
    assert client.is_running() is False
    assert client.__exit__(None, None, None) is None


def test_commands_queued_while_stopped_go_out_at_start(mock_pair):
    client, handle = mock_pair
    client.reboot()
    assert handle.wait_for_command_identifier(0.05) is None
    client.start()
    assert sent(handle) == [wire.CMD_REBOOT]


def test_constructor_reports_a_missing_port():
    with pytest.raises(OSError) as info:
        TYRNClient("/dev/does-not-exist-tyrn", 115200, 0.5)
    assert info.value.args == (
        "Serial port '/dev/does-not-exist-tyrn' not found. Check the port name "
        "(e.g. COM8, /dev/ttyACM0).",)
    # The system's errno rides beside the text; strerror stays None so str() is the text.
    assert info.value.errno == errno.ENOENT and info.value.strerror is None
    assert isinstance(info.value, IOError)


def test_constructor_keeps_the_port_name_as_given():
    with pytest.raises(OSError) as info:
        TYRNClient(port_name="relative//path/../x")
    assert "'relative//path/../x'" in info.value.args[0]
