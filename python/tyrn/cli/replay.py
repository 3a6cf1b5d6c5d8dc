"""`tyrn replay`: play a recorded log to the board in mock mode, with a progress display."""

from __future__ import annotations

import argparse
import sys
import time

import tyrn_client

from .common import EXIT_FAILURE, EXIT_OK, CommandError, add_port_options, open_board, positive_float
from .display import ProgressDisplay
from .endings import board_lost, say, stopped
from ..logfile import HEADER_SIZE, LogSummary, scan_log
from ..signals import StopSignals

PROGRESS_SECONDS = 0.1  # between looks at the stream: the display's refresh rate
PLAIN_PROGRESS_SECONDS = 5.0  # a progress line this often when the output is no terminal


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "replay",
        help="replay a recorded log to the board in mock mode",
        description="Puts the board in mock mode and sends it the log's records, paced by "
        "their timestamps (scaled by --speed), then ends mock mode. Ctrl-C, SIGTERM or "
        "SIGHUP stop early and end mock mode too. "
        "A file with no records, or mostly bytes that are neither records nor padding, is "
        "refused before the port is opened, unless --force is given.",
    )
    add_port_options(parser)
    parser.add_argument("log", metavar="LOG", help="recorded log file")
    parser.add_argument(
        "--speed", type=positive_float, default=1.0, help="replay speed; 2 plays twice as fast (default 1)"
    )
    parser.add_argument(
        "--no-realtime",
        dest="realtime",
        action="store_false",
        help="send the records as fast as the link takes them",
    )
    parser.add_argument(
        "--force",
        action="store_true",
        help="replay a file even if it does not look like a log (no records, or mostly bytes "
        "that are neither records nor padding)",
    )
    parser.set_defaults(run=run)


def progress_text(elapsed: float, expected: float) -> str:
    if expected <= 0:  # sent as fast as the link takes it: no length to compare with
        return f"{elapsed:6.1f} s"
    return f"{elapsed:6.1f} s of about {expected:.1f} s"


def wait_for_stream(
    client: tyrn_client.TYRNClient, expected: float, display: ProgressDisplay, signals: StopSignals
) -> bool:
    """Waits until the stream ends; False when a stop signal cut it short. A failure of the
    link raises OSError.

    Telemetry that arrives meanwhile is discarded; fetching it also reports a failure of
    the stream as soon as the library has it.
    """
    start = time.monotonic()
    try:
        while client.is_mock_log_streaming():
            client.get_data_packets()
            elapsed = time.monotonic() - start
            display.update(elapsed, progress_text(elapsed, expected))
            if signals.wait_for(PROGRESS_SECONDS) is not None:
                return False
        client.get_data_packets()  # a stream ended by the link's failure raises it here
        return True
    finally:
        elapsed = time.monotonic() - start
        display.update(elapsed, progress_text(elapsed, expected), force=True)


def doubts(summary: LogSummary) -> str | None:
    """What makes the file look like something other than a log, or None when it looks like one.

    The header tells nothing, so the judgement rests on what follows it (up to the end marker).
    """
    if summary.records == 0:
        if summary.data_bytes == 0:
            return f"no records after its {HEADER_SIZE}-byte header"
        return f"no records in the {summary.data_bytes:,} bytes after its {HEADER_SIZE}-byte header"
    if summary.skipped_bytes > summary.data_bytes / 2:
        share = summary.skipped_bytes / summary.data_bytes
        records = "1 record" if summary.records == 1 else f"{summary.records:,} records"
        return (
            f"{records}, but {share:.0%} of the {summary.data_bytes:,} bytes after the header "
            "are neither records nor padding"
        )
    return None


def describe(log: str, summary: LogSummary, speed: float, realtime: bool) -> str:
    text = f"Replaying {log}: {summary.records} records, {summary.duration_seconds:.1f} s of log"
    if realtime:
        text += f", about {summary.replay_seconds(speed):.1f} s at speed {speed:g}"
    else:
        text += ", as fast as the link takes them"
    return text + "."


def check_log(log: str, force: bool) -> LogSummary:
    """The log's summary, read before any port is opened.

    Raises CommandError for a file that cannot be read, or that does not look like a log
    (unless `force`, which only warns).
    """
    try:
        summary = scan_log(log)
    except OSError as error:
        raise CommandError(f"cannot read log '{log}': {error.strerror or error}") from None
    except ValueError as error:
        raise CommandError(str(error)) from None
    doubt = doubts(summary)
    if doubt is not None and not force:
        raise CommandError(f"'{log}' is not a log: {doubt}; --force replays it anyway")
    if doubt is not None:
        print(f"Warning: '{log}' does not look like a log ({doubt}); replaying it as --force asks.", file=sys.stderr)
    return summary


def run(args: argparse.Namespace) -> int:
    summary = check_log(args.log, args.force)
    print(describe(args.log, summary, args.speed, args.realtime))
    sys.stdout.flush()
    expected = summary.replay_seconds(args.speed, args.realtime)
    display = ProgressDisplay(sys.stdout, expected, plain_seconds=PLAIN_PROGRESS_SECONDS)
    lost: OSError | None = None
    with StopSignals() as signals, open_board(args.port, args.baud) as client, display:
        # The stream's own closing cancel ends mock mode after the last record; a replay cut
        # short by a signal or a failure is cancelled by the stop instead.
        client.start_mock_log_stream(
            args.log,
            realtime=args.realtime,
            speed=args.speed,
            start_timeout_seconds=args.timeout,
        )
        started = time.monotonic()
        finished = False
        try:
            finished = wait_for_stream(client, expected, display, signals)
        except OSError as error:
            lost = error
        try:
            sent = client.stop_mock_log_stream(cancel_device=not finished)
        except OSError as error:
            lost, sent = lost or error, None
        seconds = time.monotonic() - started
    if sent is not None or lost is None:  # a link that failed cannot say how many got through
        say(f"Sent {sent or 0} of {summary.records} records in {seconds:.1f} s.", sys.stdout)
    if lost is not None:
        raise board_lost(args.port, lost)
    if finished:
        return EXIT_OK
    return stopped(signals.received, sys.stdout, " before the end of the log") or EXIT_FAILURE
