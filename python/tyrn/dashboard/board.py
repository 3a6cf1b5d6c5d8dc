"""The board's client on a thread of its own, the board thread.

Why a thread of its own: a `TYRNClient` may only be called from the thread that created it,
and its requests to the board (device information, calibration, ...) wait for the answer.
Called on the event loop, every such wait would stop every page. So the board thread opens
the client, waits for telemetry in `get_data_packets(block=True)` (which lets go of the
interpreter, so the event loop runs on meanwhile), runs the jobs the event loop hands it
one at a time between waits, and drops the client before it moves on; no other thread
touches the client, and the event loop never calls it. A job waits at most one such wait:
a packet period of a live board, the client's time-out of a quiet one.

Everything the thread reports (rows, link status) goes through callbacks that run on the
board thread; the dashboard passes them on to the event loop with call_soon_threadsafe.
When the link fails, the thread drops the client and opens the port again every
`RETRY_SECONDS` (a board that was unplugged usually comes back at the same path). What it
finds there must pass `on_open`, which raises `WrongBoard` for another board (or for
something that does not answer like one); the thread then drops it and keeps waiting. It
does not open a device it refused for another board again while that device stays where it
is (the same node at the path), and one that did not answer only every
`UNANSWERED_RETRY_SECONDS`: every opening sends the device a request, and another program's
device must not be sent one each second.
"""

from __future__ import annotations

import math
import queue
import threading
import time
from collections.abc import Callable
from concurrent.futures import Future
from dataclasses import dataclass
from typing import Any, TypeVar

import tyrn_client

from ..telemetry import wait_for_packets
from .telemetry import Row, row_of

RETRY_SECONDS = 1.0
UNANSWERED_RETRY_SECONDS = 10.0
JOIN_SECONDS = 10.0

T = TypeVar("T")
Job = Callable[[tyrn_client.TYRNClient], Any]
Tap = Callable[[list[tyrn_client.TYRNDataPacket]], None]
TapFailed = Callable[[Exception], None]


@dataclass(frozen=True)
class LinkStatus:
    connected: bool
    error: str | None = None  # the link's last failure, shown to the user
    refused: bool = False  # the error names a device at the port that was refused
    another_board: bool = False  # ... which said it is another board


class NotConnected(OSError):
    """A job was handed in while the board's port is not open."""


class LinkLost(OSError):
    """The client's reader ended: the port failed or went away."""


class WrongBoard(OSError):
    """What answers at the port is not the board the dashboard showed.

    definite: it said who it is (another board), rather than not answering.
    """

    def __init__(self, message: str, definite: bool) -> None:
        super().__init__(message)
        self.definite = definite


class BoardThread:
    """Owns the board's client; see the module.

    open_client: makes a new, stopped client (called on the board thread).
    on_rows: gets the rows of every batch of packets.
    on_status: gets each change of the link's status.
    on_open: runs first on every newly opened client, e.g. to ask the board who it is;
        raises WrongBoard to refuse it.
    node: what the port's path leads to now (compared, not read), or None when unknown.
    retry_seconds, clock: the wait between openings, and the time; seams for tests.
    """

    def __init__(
        self,
        open_client: Callable[[], tyrn_client.TYRNClient],
        on_rows: Callable[[list[Row]], None],
        on_status: Callable[[LinkStatus], None],
        on_open: Callable[[tyrn_client.TYRNClient], None] = lambda client: None,
        node: Callable[[], object | None] = lambda: None,
        retry_seconds: float = RETRY_SECONDS,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self._open_client = open_client
        self._on_rows = on_rows
        self._on_status = on_status
        self._on_open = on_open
        self._node = node
        self._retry_seconds = retry_seconds
        self._clock = clock
        self._refused: tuple[object, float] | None = None  # (node, until when) of a refused device
        self._jobs: queue.SimpleQueue[tuple[Job, Future[Any]]] = queue.SimpleQueue()
        self._taps: dict[Tap, TapFailed] = {}  # touched on the board thread only
        self._wake = threading.Event()
        self._stopping = threading.Event()
        self._first_open: Future[None] = Future()
        self._thread = threading.Thread(target=self._run, name="tyrn-board", daemon=True)

    # -- from any thread -----------------------------------------------------------------

    def start(self) -> None:
        """Starts the thread and waits for the first opening of the port.

        Raises OSError with the library's message when the port cannot be opened: a board
        that is not there at the start is a mistake in the command, not a link to wait for.
        """
        self._thread.start()
        self._first_open.result()

    def stop(self) -> None:
        """Stops and drops the client, then ends the thread."""
        self._stopping.set()
        self._wake.set()
        if self._thread.is_alive():
            self._thread.join(JOIN_SECONDS)

    def submit(self, job: Callable[[tyrn_client.TYRNClient], T]) -> Future[T]:
        """Runs job(client) on the board thread between two polls; its result or failure
        lands in the future (NotConnected while the port is not open)."""
        future: Future[T] = Future()
        self._jobs.put((job, future))
        self._wake.set()
        return future

    def add_tap(self, tap: Tap, failed: TapFailed) -> Future[None]:
        """Hands tap every later batch of packets, on the board thread, until removed.

        A tap that raises is removed and its exception handed to failed(), on the board
        thread: a recording that cannot write must not cut the board's link.
        """
        return self.submit(lambda client: self._taps.__setitem__(tap, failed))

    def remove_tap(self, tap: Tap) -> Future[None]:
        return self.submit(lambda client: self._taps.pop(tap, None) and None)

    # -- on the board thread -------------------------------------------------------------

    def _run(self) -> None:
        while not self._stopping.is_set():
            if self._still_refused():
                self._idle(self._retry_seconds)
                continue
            try:
                client = self._open_client()
            except OSError as error:
                if not self._first_open.done():
                    self._first_open.set_exception(_detached(error))
                    return
                self._on_status(LinkStatus(False, str(error)))
                self._idle(self._retry_seconds)
                continue
            if not self._first_open.done():
                self._first_open.set_result(None)
            try:
                failure = self._serve(client)
                status = None if failure is None else LinkStatus(False, failure)
            except WrongBoard as wrong:
                node = self._node()
                if node is not None:
                    until = math.inf if wrong.definite else self._clock() + UNANSWERED_RETRY_SECONDS
                    self._refused = (node, until)
                status = LinkStatus(False, str(wrong), refused=True, another_board=wrong.definite)
            # Dropped here, so the client's last reference goes on its own thread.
            del client
            if status is not None:
                self._on_status(status)
                self._idle(self._retry_seconds)
        self._refuse_jobs()

    def _still_refused(self) -> bool:
        """Whether the device at the port is one refused, and not to be opened again yet."""
        if self._refused is None:
            return False
        node, until = self._refused
        if self._node() == node and self._clock() < until:
            return True
        self._refused = None
        return False

    def _serve(self, client: tyrn_client.TYRNClient) -> str | None:
        """Waits for telemetry and runs jobs until stopped (None) or until the link fails (its
        message)."""
        try:
            with client:
                self._on_open(client)  # before the link shows: another board is refused unseen
                self._on_status(LinkStatus(True))
                while not self._stopping.is_set():
                    self._run_jobs(client)
                    self._poll(client)
        except WrongBoard:
            raise
        except OSError as error:
            return str(error) or "the link to the board failed"
        return None

    def _poll(self, client: tyrn_client.TYRNClient) -> None:
        try:
            packets = wait_for_packets(client)
        except OSError as error:
            if not client.is_running():
                raise LinkLost(str(error)) from None
            # A failure the reader survived (e.g. of a mock stream): shown, not fatal.
            self._on_status(LinkStatus(True, str(error)))
            return
        if packets:
            for tap, failed in list(self._taps.items()):
                try:
                    tap(packets)
                except Exception as error:
                    del self._taps[tap]
                    failed(_detached(error))
            self._on_rows([row_of(packet) for packet in packets])
        elif not client.is_running():
            raise LinkLost("the board's reader ended")

    def _run_jobs(self, client: tyrn_client.TYRNClient) -> None:
        while True:
            try:
                job, future = self._jobs.get_nowait()
            except queue.Empty:
                return
            if not future.set_running_or_notify_cancel():
                continue
            try:
                future.set_result(job(client))
            except Exception as error:
                future.set_exception(_detached(error))
                if isinstance(error, WrongBoard):
                    raise WrongBoard(str(error), error.definite) from None
                if isinstance(error, OSError) and not client.is_running():
                    raise LinkLost(str(error)) from None
            except BaseException as error:
                # The library reports misuse as PanicException (not an Exception); it must
                # not end the thread that owns the client.
                future.set_exception(RuntimeError(f"internal error: {error}"))

    def _idle(self, seconds: float) -> None:
        """Waits while the port is closed, refusing the jobs that come in meanwhile."""
        deadline = time.monotonic() + seconds
        while not self._stopping.is_set():
            self._refuse_jobs()
            left = deadline - time.monotonic()
            if left <= 0:
                return
            self._wake.wait(left)
            self._wake.clear()

    def _refuse_jobs(self) -> None:
        while True:
            try:
                job, future = self._jobs.get_nowait()
            except queue.Empty:
                return
            if future.set_running_or_notify_cancel():
                future.set_exception(NotConnected("the board is not connected"))


def _detached(error: Exception) -> Exception:
    """The exception without its traceback, to hand to another thread.

    A traceback keeps its frames alive, and the board thread's frames hold the client: an
    exception kept elsewhere would keep the client open after the board thread let it go,
    and drop it at last on a thread that does not own it.
    """
    error.__traceback__ = None
    error.__context__ = None
    error.__cause__ = None
    return error
