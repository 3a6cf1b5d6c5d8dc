"""One open page: its own bounded queue of frames, and one task that sends them in order.

A page that reads slowly (a background tab, a slow link) lets its queue fill; the oldest
frames are then dropped, so it never holds more than `QUEUE_FRAMES` frames of memory and
never makes the other pages wait. The page counts the frames it lost from their numbers.
A page that takes no frame for `STALL_SECONDS` is not reading at all: the sender gives up,
and the server drops its connection with whatever it still buffered.

The shared state (device, calibration, recording) is not queued: before each frame the
sender adds the latest state if the page has not seen it, so dropped frames never leave a
page with a stale state.
"""

from __future__ import annotations

import asyncio
from collections import deque
from collections.abc import Awaitable, Callable

QUEUE_FRAMES = 120  # two seconds of frames
STALL_SECONDS = 10.0

Send = Callable[[str], Awaitable[None]]
StateSource = Callable[[], tuple[int, str]]  # (version, JSON object text)


class Page:
    def __init__(
        self, send: Send, state: StateSource, capacity: int = QUEUE_FRAMES, stall_seconds: float = STALL_SECONDS
    ) -> None:
        self._send = send
        self._state = state
        self._stall_seconds = stall_seconds
        self.stalled = False  # set when the pump gave up on a page that does not read
        self._queue: deque[str] = deque(maxlen=capacity)
        self._ready = asyncio.Event()
        self._state_version = -1
        self.dropped = 0

    def offer(self, frame: str) -> None:
        """Queues a frame (a JSON object's text); drops the oldest when the queue is full."""
        if len(self._queue) == self._queue.maxlen:
            self.dropped += 1
        self._queue.append(frame)
        self._ready.set()

    def queued(self) -> int:
        return len(self._queue)

    async def pump(self) -> None:
        """Sends queued frames until cancelled, until sending fails (the page went away) or
        until one send waits longer than the stall limit (then `stalled` is set)."""
        loop = asyncio.get_running_loop()
        task = asyncio.current_task()
        assert task is not None
        while True:
            await self._ready.wait()
            self._ready.clear()
            while self._queue:
                # A timer rather than wait_for: no task per frame, and no turn of the loop lost.
                watchdog = loop.call_later(self._stall_seconds, self._give_up, task)
                try:
                    await self._send(self._with_state(self._queue.popleft()))
                except asyncio.CancelledError:
                    if not self.stalled:
                        raise
                    return
                finally:
                    watchdog.cancel()

    def _give_up(self, task: asyncio.Task[None]) -> None:
        self.stalled = True
        task.cancel()

    def _with_state(self, frame: str) -> str:
        version, text = self._state()
        if version == self._state_version:
            return frame
        self._state_version = version
        # Spliced as text: the frame was encoded once for every page.
        return '{"state":' + text + "," + frame[1:]
