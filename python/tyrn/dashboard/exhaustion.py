"""The event loop's reports of running out of file descriptors (or memory for sockets), said
once in a while in one line instead of a traceback each time.

When every descriptor is taken, the loop stops accepting for a second and reports it, and
again a second later, with a traceback each time; the server comes back by itself as
connections end (requests whose headers never finish are closed after the server's header
time-out). One line every `REPORT_SECONDS` says so, with how often it happened meanwhile.
Every other report goes to the loop's usual handler.
"""

from __future__ import annotations

import asyncio
import errno
import math
import time
from collections.abc import Callable
from typing import Any

EXHAUSTED = frozenset((errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM))
REPORT_SECONDS = 30.0


class ExhaustionReports:
    """A loop exception handler: install with `loop.set_exception_handler(reports)`."""

    def __init__(self, log: Callable[[str], None], clock: Callable[[], float] = time.monotonic) -> None:
        self._log = log
        self._clock = clock
        self._said = -math.inf
        self._unsaid = 0  # reports since the last line

    def __call__(self, loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
        error = context.get("exception")
        if not isinstance(error, OSError) or error.errno not in EXHAUSTED:
            loop.default_exception_handler(context)
            return
        self._unsaid += 1
        now = self._clock()
        if now - self._said < REPORT_SECONDS:
            return
        times = "" if self._unsaid == 1 else f" ({self._unsaid} times since last said)"
        self._log(
            f"cannot take new connections: {error.strerror or error}{times}; "
            "they are taken again as others end"
        )
        self._said, self._unsaid = now, 0
