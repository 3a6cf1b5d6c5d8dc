#!/usr/bin/env python3
"""Throughput of get_data_packets(): already-queued telemetry records turned into
TYRNDataPacket objects, and the size of one packet object.

The packets reach a mock client through its public API: data frames ride inside response
frames whose identifier is no response kind, which the client's scanner abandons before it
finds the data frames they carry. A device-info response injected after them tells when
the reader has queued them all.

    python bench/python_packets_bench.py [--packets N] [--rounds R]
"""

from __future__ import annotations

import argparse
import pathlib
import platform
import sys
import sysconfig
import time

import tyrn_client

# The frame builders the Python tests use to play the device.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import wire  # noqa: E402


def carriers(count: int) -> list[tuple[int, bytes]]:
    """Carrier responses holding `count` data frames, built from a few distinct ones."""
    frames = [
        wire.data_frame(wire.telemetry_values(
            timestamp=i * 0.001, angular_rate=(0.1, 0.2, 0.3), magnetic_field=(10.0, 20.0, 30.0),
            position_z=1.5, velocity_z=-0.5))
        for i in range(wire.MAX_FRAMES_PER_CARRIER)
    ]
    [carrier] = wire.carrier_payloads(frames)
    assert count % wire.MAX_FRAMES_PER_CARRIER == 0
    return [carrier] * (count // wire.MAX_FRAMES_PER_CARRIER)


def queue_packets(client, handle, count: int) -> None:
    for identifier, payload in carriers(count):
        handle.inject_response(identifier, payload)
    handle.inject_response(wire.CMD_GET_DEVICE_INFO, wire.device_info_payload(1, b"sync"))
    if client.get_device_info(timeout_seconds=30.0) is None:
        raise SystemExit("the reader did not catch up")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--packets", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    client, handle = tyrn_client.TYRNClient.new_mock(timeout=0.001)
    client.start()
    rates = []
    for _ in range(args.rounds):
        queue_packets(client, handle, args.packets)
        start = time.perf_counter()
        packets = client.get_data_packets()
        elapsed = time.perf_counter() - start
        if len(packets) != args.packets:
            raise SystemExit(f"expected {args.packets} packets, got {len(packets)}")
        rates.append(len(packets) / elapsed)
        del packets
    client.stop()

    gil = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "with GIL"
    rates.sort()
    print(f"Python {platform.python_version()} ({gil}), {args.packets:,} queued packets, "
          f"{args.rounds} rounds")
    print(f"get_data_packets: median {rates[len(rates) // 2] / 1e6:.2f} M packets/s, "
          f"best {rates[-1] / 1e6:.2f} M, worst {rates[0] / 1e6:.2f} M")
    print(f"sys.getsizeof(TYRNDataPacket): {sys.getsizeof(tyrn_client.TYRNDataPacket.default_zero())} bytes")


if __name__ == "__main__":
    main()
