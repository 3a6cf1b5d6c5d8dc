"""The bridge's reading loop: the board's packets onto the live channels as they come, and
what happens to the board onto its events.

It reads as `tyrn record` does: polls between waits, each batch stamped with the host's
clock when it was fetched (the messages' log time, as in a recording), what queued in the
port before the start left out. Publishing hands the messages to the server's queues and
never waits for a viewer (see live), so the loop keeps the board's pace whoever watches.

Events: the bridge started; the link fell silent for QUIET_SECONDS and came back; the board
went away (the loop ends: the command says so and exits 1, as `tyrn stream` does); another
board answers (the loop ends too, as `tyrn record` does); a stop signal.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Protocol

import tyrn_client

from ..boards import SameBoard
from ..recording.standard import Level
from ..telemetry import DEFAULT_POLL_SECONDS, LinkBatches, PacketSource, QueuedBefore, Tally

# A board that sends nothing for this long is told as lost on the events, and as regained
# when it sends again; the port itself stays open meanwhile.
QUIET_SECONDS = 1.0


class Publisher(Protocol):
    def publish(self, packets: Sequence[tyrn_client.TYRNDataPacket], host_time_ns: int) -> None: ...

    def event(self, text: str, host_time_ns: int, level: Level = Level.INFO) -> None: ...


class Quiet:
    """Tells when the link falls silent and when it speaks again; fed the time of every poll."""

    def __init__(self, port: str, seconds: float = QUIET_SECONDS) -> None:
        self.port = port
        self.seconds = seconds
        self._last: float | None = None  # when the last packet came
        self._silent = False

    def __call__(self, now: float, packets: int) -> tuple[str, Level] | None:
        """The event this poll makes, if any."""
        if packets:
            last, self._last = self._last, now
            if self._silent:
                self._silent = False
                gap = now - last if last is not None else 0.0
                return f"link regained: telemetry from {self.port} again after {gap:.1f} s", Level.INFO
            return None
        if self._last is not None and not self._silent and now - self._last >= self.seconds:
            self._silent = True
            return f"link lost: no telemetry from {self.port} for {self.seconds:g} s", Level.WARNING
        return None


@dataclass
class RelayResult:
    tally: Tally = field(default_factory=Tally)
    seconds: float = 0.0
    failure: OSError | None = None  # the link's, when the board went away
    changed: str | None = None  # another board answers


def relay(
    client: PacketSource,
    live: Publisher,
    *,
    port: str,
    stop: Callable[[], bool],
    same_board: SameBoard | None = None,
    poll_seconds: float = DEFAULT_POLL_SECONDS,
    sleep: Callable[[float], object] = time.sleep,
    clock: Callable[[], float] = time.monotonic,
    wall_clock: Callable[[], int] = time.time_ns,
) -> RelayResult:
    """Publishes the board's packets until stop() is true, the board goes away or another
    board answers; what ended it is in the result."""
    result = RelayResult()
    start = clock()
    fresh = QueuedBefore(start, clock)
    quiet = Quiet(port)
    polls = LinkBatches(client, poll_seconds=poll_seconds, sleep=sleep)
    live.event(f"bridge started by tyrn bridge {tyrn_client.__version__} on {port}", wall_clock())
    for polled in polls:
        received = wall_clock()
        packets = fresh(polled)
        if same_board is not None:
            kept, result.changed = same_board.check(packets)
            packets = packets[:kept]
        live.publish(packets, received)
        result.tally.add(packets)
        news = quiet(clock(), len(packets))
        if news is not None:
            live.event(news[0], wall_clock(), news[1])
        if result.changed is not None:
            live.event(f"board changed: {result.changed}", wall_clock(), Level.WARNING)
            break
        if stop():
            break
    result.failure = polls.failure
    if result.failure is not None:
        live.event(f"lost the board: {result.failure}", wall_clock(), Level.ERROR)
    result.seconds = clock() - start
    return result
