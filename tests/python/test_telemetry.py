"""Telemetry through a mock device, and a whole magnetometer calibration session.

The data frames travel inside response frames that the client's scanner abandons (their
identifier is no response kind), so it finds the data frames they carry."""
import math
import re

import pytest

import wire
from tyrn_client import TYRNDataPacket


def barrier(client, handle):
    """Returns once the reader has handled everything injected before it."""
    handle.inject_response(wire.CMD_GET_DEVICE_INFO, wire.device_info_payload(1, b"sync"))
    assert client.get_device_info(timeout_seconds=5.0) is not None


def values(i):
    return wire.telemetry_values(timestamp=i * 0.01, temperature=15.0 + i, velocity_z=-34.0,
                                 magnetic_field=(i, -i, 0.5 * i))


def test_packets_arrive_in_order_with_their_derived_fields(started):
    client, handle = started
    wire.inject_telemetry(handle, (values(i) for i in range(100)))
    barrier(client, handle)
    packets = client.get_data_packets()
    assert [p.timestamp_seconds for p in packets] == [i * 0.01 for i in range(100)]
    assert all(type(p) is TYRNDataPacket for p in packets)
    for i, packet in enumerate(packets):
        # Upright device, identity attitude: the constructor derives the same fields.
        assert packet.as_dict() == TYRNDataPacket(*values(i)).as_dict()
    assert packets[0].est_mach_number == pytest.approx(0.0999, abs=1e-4)
    assert client.get_data_packets() == []


def test_blocking_read_returns_the_first_packet_and_everything_queued(started):
    client, handle = started
    wire.inject_telemetry(handle, (values(i) for i in range(50)))
    barrier(client, handle)
    packets = client.get_data_packets(block=True)
    assert len(packets) == 50


def test_packets_stay_queued_across_stop_and_start(started):
    client, handle = started
    wire.inject_telemetry(handle, (values(i) for i in range(5)))
    barrier(client, handle)
    client.stop()
    assert len(client.get_data_packets()) == 5
    client.start()
    assert client.get_data_packets() == []


def test_packets_outlive_their_client(started):
    client, handle = started
    wire.inject_telemetry(handle, [values(3)])
    barrier(client, handle)
    packets = client.get_data_packets()
    client.stop()
    del client
    assert packets[0].temperature_celsius == 18.0


# ---- Calibration session ---------------------------------------------------------------------

CENTRE = (12.0, -20.0, 31.0)
RADII = (40.0, 50.0, 60.0)


def ellipsoid_points(count):
    golden = math.pi * (3.0 - math.sqrt(5.0))
    for i in range(count):
        z = 1.0 - 2.0 * (i + 0.5) / count
        r = math.sqrt(1.0 - z * z)
        x, y = r * math.cos(golden * i), r * math.sin(golden * i)
        yield tuple(c + s * u for c, s, u in zip(CENTRE, RADII, (x, y, z)))


def test_calibration_session_collects_fits_prints_and_applies(started, capfd):
    client, handle = started
    frames = [wire.data_frame(wire.telemetry_values(magnetic_field=p)) for p in ellipsoid_points(200)]
    carriers = wire.carrier_payloads(frames)
    handle.inject_response(wire.CMD_SET_MAGNETOMETER_CALIBRATION, b"\x01")  # the neutral reset
    # Enough readings that the reader is still decoding them once the listener runs, even
    # on a loaded machine or a debug interpreter (the reader decodes some 4 M frames a second).
    for _ in range(500):
        for identifier, payload in carriers:
            handle.inject_response(identifier, payload)
    handle.inject_response(wire.CMD_SET_MAGNETOMETER_CALIBRATION, b"\x01")  # the result
    assert client.run_and_apply_magnetometer_calibration(0.3, apply_timeout_seconds=5.0) is True
    out = capfd.readouterr().out
    lines = out.split("\n")
    assert lines[0] == "Calibration result:" and lines[3] == "" and len(lines) == 4, out
    number = r"-?\d+\.\d{6}"
    assert re.fullmatch(rf"  b = \[({number}), ({number}), ({number})\]", lines[1]), lines[1]
    assert re.fullmatch(rf"  A = \[{number}, {number}, {number}(; {number}, {number}, {number}){{2}}\]",
                        lines[2]), lines[2]
    offsets = [float(v) for v in re.findall(number, lines[1])]
    assert offsets == pytest.approx(CENTRE, abs=0.5)
    assert [handle.wait_for_command_identifier(1.0) for _ in range(2)] == [
        wire.CMD_SET_MAGNETOMETER_CALIBRATION] * 2
