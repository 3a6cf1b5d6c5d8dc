#!/usr/bin/env python3
"""What `tyrn bridge` costs: the server's CPU, the delay to its viewers, and a slow viewer.

A simulated board sends telemetry at --frequency (1,000 packets/s by default, tumbling);
`tyrn bridge PORT` serves it. The server's CPU time is read from /proc over a measured span,
first with no viewer, then with two viewers subscribed to every channel (WebSocket clients
in this process). The viewers note, for each telemetry message, its arrival on the host's
clock against the message's log time (when the bridge fetched the batch) and against the
packet's board time (mapped onto the host's clock by the smallest difference seen, so that
figure is the delay beyond the quickest packet's). Last, one viewer stops reading for
--stall seconds with a small receive buffer while the other goes on: the other's delay, and
how many messages the stalled one lost (foxglove-sdk drops a slow viewer's oldest).

    python bench/bridge_bench.py [--frequency 1000] [--seconds 20] [--stall 10]
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import os
import platform
import socket
import struct
import subprocess
import sys
import time

import aiohttp
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

from tyrn.sim import Simulator

from process_cpu import cpu_seconds, cpu_share

SUBPROTOCOLS = ("foxglove.sdk.v1", "foxglove.websocket.v1")


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


def summary(values: list[float]) -> str:
    return f"median {percentile(values, 0.5):6.2f}  p99 {percentile(values, 0.99):6.2f}  max {max(values, default=float('nan')):6.2f} ms"


def telemetry_class(schema: bytes):
    pool = descriptor_pool.DescriptorPool()
    for file in descriptor_pb2.FileDescriptorSet.FromString(schema).file:
        pool.Add(file)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName("tyrn.Telemetry"))


class Viewer:
    """One WebSocket client subscribed to every channel; keeps each telemetry message's
    (arrival ns, log time ns, board time s)."""

    def __init__(self, url: str, small_buffer: bool = False) -> None:
        self.url = url
        self.small_buffer = small_buffer
        self.reading = asyncio.Event()
        self.reading.set()
        self.telemetry: list[tuple[int, int, float]] = []
        self.messages = 0

    def _socket(self, addr_info) -> socket.socket:
        family, kind, proto, _, _ = addr_info
        sock = socket.socket(family, kind, proto)
        if self.small_buffer:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        return sock

    async def run(self, stop: asyncio.Event) -> None:
        connector = aiohttp.TCPConnector(socket_factory=self._socket)
        async with aiohttp.ClientSession(connector=connector) as session:
            async with session.ws_connect(self.url, protocols=SUBPROTOCOLS, max_msg_size=0) as ws:
                channels: dict[int, dict] = {}
                while len(channels) < 3:
                    said = await ws.receive_json()
                    if said["op"] == "advertise":
                        channels.update({c["id"]: c for c in said["channels"]})
                decode = {}
                for number, (id_, channel) in enumerate(channels.items()):
                    if channel["topic"] == "/tyrn/telemetry":
                        decode[number] = telemetry_class(base64.b64decode(channel["schema"]))
                subscriptions = [{"id": n, "channelId": id_} for n, id_ in enumerate(channels)]
                await ws.send_json({"op": "subscribe", "subscriptions": subscriptions})
                while not stop.is_set():
                    await self.reading.wait()
                    try:
                        frame = await ws.receive(timeout=0.5)
                    except asyncio.TimeoutError:
                        continue
                    if frame.type != aiohttp.WSMsgType.BINARY:
                        continue
                    arrived = time.time_ns()
                    self.messages += 1
                    subscription, log_time = struct.unpack_from("<IQ", frame.data, 1)
                    if subscription in decode:
                        stamp = decode[subscription].FromString(frame.data[13:]).timestamp_seconds
                        self.telemetry.append((arrived, log_time, stamp))


def delays(viewer: Viewer, since: int) -> tuple[list[float], list[float]]:
    """(log time to arrival, board time to arrival beyond the smallest), in ms."""
    kept = [row for row in viewer.telemetry if row[0] >= since]
    offset = min((arrived - stamp * 1e9 for arrived, _, stamp in kept), default=0.0)
    bridge = [(arrived - log_time) / 1e6 for arrived, log_time, _ in kept]
    board = [(arrived - stamp * 1e9 - offset) / 1e6 for arrived, _, stamp in kept]
    return bridge, board


async def measure(url: str, pid: int, args: argparse.Namespace) -> None:
    stop = asyncio.Event()
    first, second = Viewer(url), Viewer(url, small_buffer=True)
    tasks = [asyncio.ensure_future(viewer.run(stop)) for viewer in (first, second)]
    await asyncio.sleep(3)  # connected and subscribed
    since, before, start = time.time_ns(), cpu_seconds(pid), time.monotonic()
    await asyncio.sleep(args.seconds)
    busy = (cpu_seconds(pid) - before) / (time.monotonic() - start)
    print(f"server, {args.frequency} packets/s, two viewers: {busy:6.1%} of a core")
    bridge, board = delays(first, since)
    print(f"log time to viewer ({len(bridge):,} messages):   {summary(bridge)}")
    print(f"board time to viewer, beyond the least: {summary(board)}")

    stalled_from = len(second.telemetry)
    second.reading.clear()
    since = time.time_ns()
    await asyncio.sleep(args.stall)
    bridge, _ = delays(first, since)
    second.reading.set()
    await asyncio.sleep(3)  # it drains what was kept for it
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    stamps = [stamp for _, _, stamp in second.telemetry[stalled_from:]]
    period = 1.0 / args.frequency
    lost = sum(max(0, round((b - a) / period) - 1) for a, b in zip(stamps, stamps[1:]))
    print(f"other viewer while one stalls {args.stall:g} s: {summary(bridge)}")
    print(f"stalled viewer: {lost:,} telemetry messages dropped of {len(stamps) + lost:,} in its span")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frequency", type=int, default=1000, help="packets per second (default 1000)")
    parser.add_argument("--seconds", type=float, default=20.0, help="length of each measured span")
    parser.add_argument("--stall", type=float, default=40.0, help="how long one viewer stops reading")
    args = parser.parse_args()
    print(f"{platform.python_implementation()} {platform.python_version()}, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f} at the start")
    with Simulator(profile="tumble", frequency=args.frequency) as sim:
        server = subprocess.Popen(
            [sys.executable, "-m", "tyrn", "bridge", sim.port, "--ws-port", "0"],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        assert server.stdout is not None
        url = server.stdout.readline().split(" ", 1)[0]
        try:
            time.sleep(2)
            idle = cpu_share(server.pid, args.seconds)
            print(f"server, {args.frequency} packets/s, no viewer:   {idle:6.1%} of a core")
            asyncio.run(measure(url, server.pid, args))
        finally:
            server.terminate()
            server.wait(timeout=30)


if __name__ == "__main__":
    main()
