"""Telemetry that never stalls the interpreter.

`packets` waits inside the library's `get_data_packets(block=True)`, which lets go of the
interpreter while it waits: other threads run, and Ctrl-C (or any signal handler that
raises) ends the wait at once. `async_packets` must not block the event loop, and a client
answers only the thread that made it, so it reads out on the loop's thread without waiting
and, while nothing is queued, has a worker thread wait for the client's telemetry signal.

    for packet in packets(client):              # Ctrl-C raises KeyboardInterrupt here at once
        ...

    async for packet in async_packets(client):  # other tasks run while it waits
        ...

The iterators run until the caller stops them (`break`, `itertools.islice`, an exception);
a failure of the link raises OSError from the next wait. Use them from the thread that made
the client, like every other call on it.
"""

from __future__ import annotations

import asyncio
import math
import time
from collections.abc import AsyncIterator, Callable, Iterator
from typing import Protocol

import tyrn_client

from . import _native

# What a blocking read-out raises when the client's time-out passed with nothing queued.
TIMED_OUT = "timed out waiting on channel"
# A client made with a zero time-out cannot wait: its empty waits are spaced this far apart so
# that an iterator over it does not spin.
MIN_WAIT_SECONDS = 0.002

# The longest single wait of async_packets' worker thread: a cancelled iteration leaves its
# worker at most this long, and a link that failed without a packet is seen this soon.
WORKER_WAIT_SECONDS = 0.25

# The board's default rate is 100 Hz, so by default the wait between polls is one packet
# period: a packet waits at most that long for its caller, and a poll rarely comes back empty.
DEFAULT_POLL_SECONDS = 0.01
# Below 2 ms the wake-ups cost more than the latency they save; above 50 ms a display fed by
# the iterator would visibly stutter.
MIN_POLL_SECONDS = 0.002
MAX_POLL_SECONDS = 0.05


class PacketSource(Protocol):
    """What the iterators need of a client: `TYRNClient` has it."""

    def get_data_packets(self, block: bool = False) -> list[tyrn_client.TYRNDataPacket]: ...


def poll_interval(frequency_hz: float) -> float:
    """The wait between polls for a board sending at `frequency_hz`: one packet period,
    kept between MIN_POLL_SECONDS and MAX_POLL_SECONDS."""
    if not (math.isfinite(frequency_hz) and frequency_hz > 0):
        raise ValueError(f"frequency_hz must be a finite number above 0, got {frequency_hz!r}")
    return min(MAX_POLL_SECONDS, max(MIN_POLL_SECONDS, 1.0 / frequency_hz))


def _checked(poll_seconds: float) -> float:
    if not (math.isfinite(poll_seconds) and poll_seconds >= 0):
        raise ValueError(f"poll_seconds must be a finite number of 0 or more, got {poll_seconds!r}")
    return float(poll_seconds)


def batches(
    client: PacketSource,
    *,
    poll_seconds: float = DEFAULT_POLL_SECONDS,
    sleep: Callable[[float], object] = time.sleep,
) -> Iterator[list[tyrn_client.TYRNDataPacket]]:
    """What each poll found, oldest first (an empty list when nothing came), with a wait of
    `poll_seconds` in `sleep` before every poll after the first.

    For callers that must act on their own clock while no packet comes (refresh a display,
    give up after a while, tests with a scripted time); others use `packets`.
    """
    wait = _checked(poll_seconds)

    def generate() -> Iterator[list[tyrn_client.TYRNDataPacket]]:
        while True:
            yield client.get_data_packets(block=False)
            sleep(wait)

    return generate()


def wait_for_packets(client: PacketSource) -> list[tyrn_client.TYRNDataPacket]:
    """What one blocking wait of the client finds, oldest first: every packet queued once
    there is one, or an empty list when the client's `timeout` passed with none."""
    try:
        return client.get_data_packets(block=True)
    except OSError as error:
        if error.args == (TIMED_OUT,):
            return []
        raise


class LinkBatches:
    """`batches` that end when the link fails (the board went away), keeping the failure in
    `failure` rather than raising it.

    The library reports a failure before it hands over what arrived until then, so those
    packets come as one last batch after it: nothing the board sent is lost.
    """

    def __init__(
        self,
        client: PacketSource,
        *,
        poll_seconds: float = DEFAULT_POLL_SECONDS,
        sleep: Callable[[float], object] = time.sleep,
    ) -> None:
        self.failure: OSError | None = None
        self._client = client
        self._polls = batches(client, poll_seconds=poll_seconds, sleep=sleep)

    def __iter__(self) -> Iterator[list[tyrn_client.TYRNDataPacket]]:
        try:
            yield from self._polls
        except OSError as error:
            self.failure = error
            try:
                yield self._client.get_data_packets(block=False)
            except OSError:
                pass  # the failure is already kept


def packets(
    client: PacketSource,
    *,
    sleep: Callable[[float], object] = time.sleep,
    clock: Callable[[], float] = time.monotonic,
) -> Iterator[tyrn_client.TYRNDataPacket]:
    """Each telemetry packet as it arrives, oldest first; see the module's description.

    `sleep` and `clock` only space the waits of a client made with a zero time-out.
    """

    def generate() -> Iterator[tyrn_client.TYRNDataPacket]:
        while True:
            started = clock()
            batch = wait_for_packets(client)
            yield from batch
            if not batch and clock() - started < MIN_WAIT_SECONDS:
                sleep(MIN_WAIT_SECONDS)

    return generate()


def async_packets(client: tyrn_client.TYRNClient) -> AsyncIterator[tyrn_client.TYRNDataPacket]:
    """`packets` for asyncio: while nothing is queued, a worker thread waits for the client's
    telemetry (`tyrn._native.wait_for_telemetry`), so the event loop runs other tasks
    meanwhile and wakes as soon as a packet lands. Call it on the thread that made the client
    (the loop's)."""
    signal = _native.telemetry_signal(client)

    async def generate() -> AsyncIterator[tyrn_client.TYRNDataPacket]:
        loop = asyncio.get_running_loop()
        while True:
            # Read before the read-out: a packet that lands after it moves the count on.
            seen = _native.telemetry_count(signal)
            batch = client.get_data_packets(block=False)
            for packet in batch:
                yield packet
            if not batch:
                await loop.run_in_executor(
                    None, _native.wait_for_telemetry, signal, seen, WORKER_WAIT_SECONDS
                )

    return generate()


class QueuedBefore:
    """Drops, from the first packets a command fetches, those that queued before it began.

    A port buffers what the board sent before anyone read it, so the first poll can return
    a second or more of old packets at once. The board's clock tells them apart: a packet
    stamped more than the command's running time before the newest one was made before the
    command began. The newest packet is a little older than the fetch, so what is kept is
    at most that link delay's worth too generous. Once a packet is kept nothing more is
    dropped: a board that reboots restarts its clock.
    """

    def __init__(self, start: float, clock: Callable[[], float] = time.monotonic) -> None:
        self.start = start  # on `clock`, when the command began
        self.clock = clock
        self.dropped = 0
        self._since: float | None = None  # board time at which the command began
        self._passing = False

    def __call__(self, batch: list[tyrn_client.TYRNDataPacket]) -> list[tyrn_client.TYRNDataPacket]:
        if self._passing or not batch:
            return batch
        if self._since is None:
            self._since = batch[-1].timestamp_seconds - max(0.0, self.clock() - self.start)
        since = self._since
        first = next((i for i, packet in enumerate(batch) if not packet.timestamp_seconds < since), len(batch))
        self.dropped += first
        self._passing = first < len(batch)
        return batch[first:]


class Tally:
    """The count of packets a command took, and the span of board time they cover."""

    def __init__(self) -> None:
        self.packets = 0
        self.first_stamp: float | None = None
        self.last_stamp: float | None = None

    def add(self, batch: list[tyrn_client.TYRNDataPacket]) -> None:
        if batch:
            if self.first_stamp is None:
                self.first_stamp = batch[0].timestamp_seconds
            self.last_stamp = batch[-1].timestamp_seconds
            self.packets += len(batch)

    def board_seconds(self) -> float | None:
        """The board time the packets cover, each standing for one packet period, so that
        the count over it is the rate; None for fewer than two packets or a clock that went
        back (a reboot)."""
        if self.packets < 2 or self.first_stamp is None or self.last_stamp is None:
            return None
        span = self.last_stamp - self.first_stamp
        return span * self.packets / (self.packets - 1) if span > 0 else None

    def summary(self, host_seconds: float) -> str:
        """'N packets in S s', with the board's time and the rate by it when known."""
        text = f"{self.packets:,} packet{'' if self.packets == 1 else 's'} in {host_seconds:.2f} s"
        board = self.board_seconds()
        if board is not None:
            return f"{text}: {board:.2f} s of board time, {self.packets / board:,.1f} packets/s"
        return text
