"""`tyrn record`: telemetry from the board into an MCAP recording (see tyrn.recording).

The recorder polls the client without blocking and sleeps between polls, so the
interpreter is free while it waits and a poll takes what arrived since the last one. Each
batch is stamped with the host's clock when it was fetched (the packets' log time). Stop
signals are only noted (tyrn.signals) and the loop looks for them between polls, so no
signal cuts a write in half: the file is always finished with its summary and footer. A
failure to write ends the recording with the file's name and the packets that reached it.
The board is asked for its device id now and then, and at once when its clock goes back: a
different board ends the recording, so that no packet of it is filed under the first
board's metadata.
"""

from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import IO, BinaryIO

import tyrn_client

from .common import EXIT_OK, CommandError, add_port_options, open_board, positive_float, positive_int
from .endings import say, stopped
from .replay import check_log
from ..signals import StopSignals
from ..telemetry import MIN_POLL_SECONDS, LinkBatches, PacketSource, QueuedBefore, Tally, poll_interval
from .recording_progress import RecordingProgress
from ..extras import MissingExtra, require
from ..output_files import check_output, open_new_regular
from ..recording import schema
from ..boards import IDENTITY_TIMEOUT_SECONDS, SameBoard
from ..recording.metadata import device_metadata
from ..recording.standard import Level
from ..recording.writer import RecordingWriter, WriteFailed

# With --replay, the recording goes on this long after the replay, showing the board back
# on its own.
REPLAY_TAIL_SECONDS = 0.5


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "record",
        help="record telemetry to an MCAP file",
        description="Records the board's telemetry, every field of every packet with the time "
        "the host received it, into an MCAP file (with the board's identity, configuration and "
        "calibration), until COUNT packets arrived, SECONDS passed, or Ctrl-C. The file is "
        "written in chunks flushed to the disk every half second: a recorder that is killed "
        "leaves a file that `tyrn dump` and tyrn.recording.load() read up to its last chunk, and "
        "that `tyrn recover` indexes again. Beside the telemetry the file carries the board's "
        "attitude and events in standard schemas (/tyrn/attitude, /tyrn/events). A file "
        "that cannot be written (a full disk), or a board that answers with another device id, "
        "ends the recording with exit status 1.",
    )
    add_port_options(parser)
    parser.add_argument("-o", "--output", required=True, metavar="FILE.mcap", help="the recording to write")
    parser.add_argument("--duration", type=positive_float, metavar="SECONDS", help="stop after this long")
    parser.add_argument("--count", type=positive_int, metavar="N", help="stop after N packets")
    parser.add_argument("--force", action="store_true", help="overwrite FILE if it exists")
    parser.add_argument(
        "--replay",
        metavar="LOG",
        help="meanwhile replay LOG to the board in mock mode (as 'tyrn replay' does), and stop "
        f"{REPLAY_TAIL_SECONDS:g} s after it ends: what the board makes of a recorded flight",
    )
    parser.add_argument(
        "--speed", type=positive_float, default=1.0, help="replay speed of --replay (default 1)"
    )
    parser.set_defaults(run=run)


class ReplayWatch:
    """Says when a replay started with the recording has been over for REPLAY_TAIL_SECONDS."""

    def __init__(self, client: tyrn_client.TYRNClient, clock: Callable[[], float] = time.monotonic) -> None:
        self.client = client
        self.clock = clock
        self.ended: float | None = None

    def __call__(self) -> bool:
        if self.ended is None:
            if self.client.is_mock_log_streaming():
                return False
            self.ended = self.clock()
        return self.clock() - self.ended >= REPLAY_TAIL_SECONDS


@dataclass
class RecordResult:
    packets: int = 0
    seconds: float = 0.0
    failure: str | None = None  # what ended the recording early, if not the user
    tally: Tally = field(default_factory=Tally)  # the packets kept, by the board's clock
    stale: int = 0  # packets dropped because they queued before the recording began

    def write_failed(self, failed: WriteFailed) -> None:
        """The file could not be written: it keeps only the packets that reached it."""
        self.failure = str(failed) if self.failure is None else f"{self.failure}; then {failed}"
        self.packets = failed.packets_written
        # Which of the board's times the file kept is not known, so no rate is claimed.
        self.tally = Tally()
        self.tally.packets = failed.packets_written


def record(
    client: PacketSource,
    writer: RecordingWriter,
    *,
    count: int | None,
    duration: float | None,
    first_packet_timeout: float,
    stop: Callable[[], bool],
    progress: Callable[[int, float], None],
    same_board: SameBoard | None = None,
    poll_seconds: float = MIN_POLL_SECONDS,
    clock: Callable[[], float] = time.monotonic,
    sleep: Callable[[float], object] = time.sleep,
) -> RecordResult:
    """Writes packets until the count or duration is reached, stop() is true, the board
    fails or changes, or the file cannot be written (the failure is returned, not raised,
    so the file is still finished). What queued in the port before the call is not recorded
    (see QueuedBefore).
    """
    result = RecordResult()
    start = clock()
    fresh = QueuedBefore(start, clock)
    polls = LinkBatches(client, poll_seconds=poll_seconds, sleep=sleep)
    try:
        for polled in polls:
            received = time.time_ns()
            packets = fresh(polled)
            result.stale = fresh.dropped
            if count is not None:
                packets = packets[: count - result.packets]
            if same_board is not None:
                kept, changed = same_board.check(packets)
                packets = packets[:kept]
                result.failure = result.failure or changed
            writer.write(packets, received)
            result.tally.add(packets)
            result.packets += len(packets)
            elapsed = clock() - start
            progress(result.packets, elapsed)
            if result.failure is not None or (count is not None and result.packets >= count):
                break
            if result.packets == 0 and elapsed > first_packet_timeout:
                result.failure = f"no telemetry arrived within {first_packet_timeout:g} s"
                break
            if stop() or (duration is not None and elapsed >= duration):
                break
        if result.failure is not None:
            writer.event(result.failure, time.time_ns(), Level.WARNING)  # the board changed or is silent
        if polls.failure is not None:
            writer.event(f"lost the board: {polls.failure}", time.time_ns(), Level.ERROR)
    except WriteFailed as failed:
        result.write_failed(failed)
    except OSError as error:
        result.failure = str(error)  # the file's, since the board's are kept in polls
    if polls.failure is not None:
        result.failure = f"lost the board: {polls.failure}"
    result.seconds = clock() - start
    return result


def board_poll_seconds(metadata: dict[str, dict[str, str]]) -> float:
    """One packet period of the board's rate, as the telemetry iterators poll; the shortest
    wait when the board did not say its rate."""
    frequency = metadata.get(schema.DEVICE_CONFIG, {}).get("frequency")
    return poll_interval(float(frequency)) if frequency and float(frequency) > 0 else MIN_POLL_SECONDS


def summary(result: RecordResult, path: str, size: int) -> str:
    return f"Recorded {result.tally.summary(result.seconds)}; written to {path} ({size / 1e6:.2f} MB)."


def record_to(
    client: tyrn_client.TYRNClient, stream: BinaryIO, args: argparse.Namespace, signals: StopSignals, out: IO[str]
) -> RecordResult:
    """Writes the recording to `stream`, always finishing the file, with the replay if asked."""
    writer = RecordingWriter(stream, library=f"tyrn record {tyrn_client.__version__}")
    metadata = device_metadata(client, args.port, args.timeout)
    if args.replay is not None:
        metadata["replay"] = {"log": args.replay, "speed": f"{args.speed:g}"}
    stop: Callable[[], bool] = lambda: signals.received is not None  # noqa: E731
    replay: ReplayWatch | None = None
    result = RecordResult()
    try:
        writer.start(metadata)
        if args.replay is not None:
            client.start_mock_log_stream(args.replay, speed=args.speed, start_timeout_seconds=args.timeout)
            writer.event(f"mock mode on: replaying {args.replay} at speed {args.speed:g}", time.time_ns())
            watch = replay = ReplayWatch(client)
            stop = lambda: signals.received is not None or watch()  # noqa: E731
            print(f"Replaying {args.replay} to {args.port} meanwhile.", file=out)
        print(f"Recording {args.port} to {args.output}; Ctrl-C stops.", file=out, flush=True)
        with RecordingProgress(out, stream.tell, args.duration) as progress:
            result = record(
                client,
                writer,
                count=args.count,
                duration=args.duration,
                first_packet_timeout=args.timeout,
                stop=stop,
                progress=progress.update,
                same_board=same_board(client, metadata, args.timeout),
                poll_seconds=board_poll_seconds(metadata),
                sleep=signals.wait_for,
            )
            progress.update(result.packets, result.seconds, force=True)
    except WriteFailed as failed:
        result.write_failed(failed)
    finally:
        if replay is not None:
            # A replay cut short (a stop signal, --duration) ends mock mode here.
            try:
                sent = client.stop_mock_log_stream(cancel_device=replay.ended is None)
            except OSError:
                sent = None  # the board went away: the recording's failure says so
            print(f"Replayed {sent or 0:,} records.", file=out)
        try:
            if replay is not None:
                writer.event(f"mock mode off: replayed {sent or 0:,} records", time.time_ns())
            writer.close()
        except WriteFailed as failed:
            result.write_failed(failed)
    return result


def same_board(client: tyrn_client.TYRNClient, metadata: dict[str, dict[str, str]], timeout: float) -> SameBoard | None:
    """The watch on the board's identity; None when the board did not say who it is."""
    device_id = metadata.get(schema.DEVICE_INFO, {}).get("id")
    if device_id is None:
        return None

    def ask() -> int | None:
        info = client.get_device_info(timeout_seconds=min(timeout, IDENTITY_TIMEOUT_SECONDS))
        return None if info is None else info.id

    return SameBoard(ask, int(device_id, 16))


def close_output(stream: BinaryIO, path: str, result: RecordResult) -> None:
    """Closes the file; after a failed write the bytes still buffered cannot be written either."""
    try:
        stream.close()
    except OSError as error:
        if result.failure is None:
            result.write_failed(WriteFailed(path, error, result.packets))


def run(args: argparse.Namespace) -> int:
    out: IO[str] = sys.stdout
    try:
        require("mcap.writer", "record", "writing a recording")
    except MissingExtra as missing:
        raise CommandError(str(missing)) from None
    if args.replay is not None:
        check_log(args.replay, force=False)
    # Refused before the port opens; the open itself checks again and never blocks.
    check_output(args.output, inputs=[args.replay] if args.replay is not None else [], force=args.force)
    signals = StopSignals()
    # The file is made once the board is open, so a port that fails leaves no empty file.
    with signals, open_board(args.port, args.baud) as client:
        stream = open_new_regular(args.output, force=args.force)
        result = RecordResult()
        try:
            result = record_to(client, stream, args, signals, out)
            say(summary(result, args.output, stream.tell()), out)
        finally:
            close_output(stream, args.output, result)
    if result.failure is not None:
        raise CommandError(f"{result.failure}; the {result.packets:,} packets before that are in {args.output}")
    return stopped(signals.received, out) or EXIT_OK
