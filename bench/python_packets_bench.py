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
import platform
import struct
import sys
import sysconfig
import time

import tyrn_client

HEADER_RESPONSE = 0x5AA5
HEADER_DATA = 0xA55A
FRAMES_PER_CARRIER = 40


def crc16_kermit(data: bytes) -> int:
    table = crc16_kermit.table
    register = 0
    for byte in data:
        register = (register >> 8) ^ table[(register ^ byte) & 0xFF]
    return register


def _table() -> list[int]:
    out = []
    for i in range(256):
        register = i
        for _ in range(8):
            register = (register >> 1) ^ 0x8408 if register & 1 else register >> 1
        out.append(register)
    return out


crc16_kermit.table = _table()


def frame(header: int, identifier: int, payload: bytes) -> bytes:
    prefix = struct.pack("<HHI", header, identifier, len(payload))
    return prefix + payload + struct.pack("<H", crc16_kermit(prefix + payload))


def carriers(count: int) -> list[tuple[int, bytes]]:
    """Carrier responses holding `count` data frames, built from a few distinct ones."""
    frames = [
        frame(HEADER_DATA, 0, struct.pack("<d17f", i * 0.001, 20.0, 101325.0, 0.0, 0.0, 1.0,
                                          0.1, 0.2, 0.3, 10.0, 20.0, 30.0, 1.5, -0.5,
                                          1.0, 0.0, 0.0, 0.0))
        for i in range(FRAMES_PER_CARRIER)
    ]
    payload = b"".join(frames)
    for identifier in range(0x10, 0x80):
        whole = frame(HEADER_RESPONSE, identifier, payload)
        if not {0x5A, 0xA5} & set(whole[2:8] + whole[-2:]):
            break
    assert count % FRAMES_PER_CARRIER == 0
    return [(identifier, payload)] * (count // FRAMES_PER_CARRIER)


def queue_packets(client, handle, count: int) -> None:
    for identifier, payload in carriers(count):
        handle.inject_response(identifier, payload)
    handle.inject_response(1, struct.pack("<Q", 1) + b"sync\0\0\0\0")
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
