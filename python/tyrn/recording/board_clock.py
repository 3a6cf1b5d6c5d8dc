"""The board's packet time on the host's clock.

A packet's log time is when the host fetched the batch it came in, the same for a whole
batch; its board time is when the board made it, to the microsecond but on the board's own
clock. A packet is mapped onto the host's clock by adding one offset to its board time:
the smallest host-minus-board difference of its stretch of the recording, the packet that
waited least for the host. Every mapped time is then at or before the host's receive time,
and packets keep the board's spacing.

A stretch ends where the board's clock goes back (it restarted) or jumps further ahead than
the host's clock moved (a damaged or wild time): the next stretch gets its own offset, so
one wild time cannot shift the rest.

Two passes over the same packets: `measure` learns the offsets, `stamps` uses them.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

# How much further the board's clock may move than the host's between two packets before
# it is taken for a jump: far more than a batch ever waits for the host.
JUMP_SLACK_NS = 1_000_000_000
_NS = 1_000_000_000


class BoardClock:
    """Feed every packet's (board seconds, host nanoseconds) to `measure`, in order, then
    the same packets again to `stamps`."""

    def __init__(self) -> None:
        self.offsets: list[int] = []  # one a stretch, in order
        self._last: tuple[int, int] | None = None  # board ns and host ns of the last packet
        self._stretch = -1
        self._stamping = False
        self.unusable = 0  # packets whose board time is no finite number, counted by `measure`

    def _next_stretch(self, board_ns: int, host_ns: int) -> bool:
        last = self._last
        self._last = (board_ns, host_ns)
        if last is None:
            return True
        return board_ns < last[0] or board_ns - last[0] > host_ns - last[1] + JUMP_SLACK_NS

    def measure(self, board_seconds: Sequence[float], host_ns: Sequence[int]) -> None:
        for seconds, host in zip(board_seconds, host_ns):
            board = _nanoseconds(seconds)
            if board is None:
                self.unusable += 1
                continue
            if self._next_stretch(board, host):
                self.offsets.append(host - board)
            elif host - board < self.offsets[-1]:
                self.offsets[-1] = host - board

    def stamps(self, board_seconds: Sequence[float], host_ns: Sequence[int]) -> list[int | None]:
        """The packets' times on the host's clock (nanoseconds since the Unix epoch); None
        for a packet without a usable board time."""
        if not self._stamping:
            self._stamping = True
            self._last = None  # the second pass starts again at the first packet
        out: list[int | None] = []
        for seconds, host in zip(board_seconds, host_ns):
            board = _nanoseconds(seconds)
            if board is None or not self.offsets:
                out.append(None)
                continue
            if self._next_stretch(board, host):
                # The file read a second time gives the same stretches; min() keeps a file
                # that changed in between from indexing past them.
                self._stretch = min(self._stretch + 1, len(self.offsets) - 1)
            out.append(board + self.offsets[self._stretch])
        return out


def _nanoseconds(seconds: float) -> int | None:
    return round(seconds * _NS) if math.isfinite(seconds) else None
