"""`tyrn report`: a recording's flights as one self-contained HTML page, as JSON for
scripts, or written into the recording's metadata (see tyrn.report)."""

from __future__ import annotations

import argparse
import json
import os
import stat
import sys
from typing import TYPE_CHECKING

import tyrn_client

from .common import EXIT_OK, CommandError
from .recording_input import add_file_argument, read
from .recover import only_cut_short
from ..extras import MissingExtra
from ..output_files import check_output, check_standard_output, replacing, unwritten
from ..recording.reader import RawRecording, RecordingError
from ..recording.schema import FLIGHT_EVENTS

if TYPE_CHECKING:
    from ..report import Simulation

SIMULATION_BYTES = 256 << 20  # a simulator's export is a few MB; more is not one


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "report",
        help="a recording's flights: events, figures, charts",
        description="Finds the flights in a recording (liftoff, burnout, apogee, deployment, "
        "landing; apogee, peak velocity, acceleration and Mach, tilt, descent rate, the link's "
        "health) and writes them as one self-contained HTML page with charts (-o), prints them "
        "as JSON (--json), or writes the events into the recording's metadata (--annotate). "
        "Needs the 'report' extra.",
    )
    add_file_argument(parser)
    parser.add_argument("-o", "--output", metavar="REPORT.html", help="write the page here")
    parser.add_argument("--json", action="store_true", help="print the summary as JSON")
    parser.add_argument(
        "--annotate",
        action="store_true",
        help=f"write the events into the recording's metadata (record '{FLIGHT_EVENTS}', replacing an earlier one)",
    )
    parser.add_argument("--force", action="store_true", help="overwrite REPORT.html if it exists")
    parser.add_argument(
        "--compare", metavar="SIM.csv", help="a simulated trajectory (a rocket simulator's CSV export) to set beside each flight"
    )
    parser.add_argument(
        "--columns",
        metavar="ROLE=HEADING,...",
        help="the CSV's columns of time, altitude, velocity, acceleration when their headings are not "
        "recognised, e.g. time=T,altitude=H:ft (a unit after ':' where the heading has none)",
    )
    parser.set_defaults(run=run)


def _simulation(path: str, columns: str | None) -> Simulation:
    from ..report import SimulationError, column_map, read_simulation

    try:
        mapped = column_map(columns) if columns else None
    except SimulationError as error:
        raise CommandError(str(error)) from None
    try:
        # Checked first: opening a FIFO would wait for a writer that may never come.
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise CommandError(f"'{path}' is not a regular file; give the simulator's CSV export")
        with open(path, "rb") as stream:
            data = stream.read(SIMULATION_BYTES + 1)
    except OSError as error:
        raise CommandError(f"cannot read '{path}': {error.strerror or error}") from None
    if len(data) > SIMULATION_BYTES:
        raise CommandError(f"'{path}' is larger than {SIMULATION_BYTES >> 20} MB; no simulator's export is")
    try:
        return read_simulation(data.decode("utf-8-sig"), mapped)
    except UnicodeDecodeError:
        raise CommandError(f"'{path}' is not a CSV text file") from None
    except SimulationError as error:
        raise CommandError(f"'{path}': {error}") from None


def _annotate(before: RawRecording, metadata: dict[str, str], quiet: bool) -> None:
    """Writes the recording again with the events' record, in place of any earlier one."""
    from ..recording.recover import recover

    path = before.path
    library = f"tyrn report {tyrn_client.__version__}"
    try:
        if not only_cut_short(before):
            raise CommandError(f"'{path}' is damaged ({before.damage}); run 'tyrn recover {path} -o OUT.mcap' first")
        with replacing(path) as out:
            recover(path, out, library=library, metadata={FLIGHT_EVENTS: metadata})
    except (RecordingError, MissingExtra) as error:
        raise CommandError(str(error)) from None
    except OSError as error:  # WriteFailed among them
        raise unwritten(path, error) from None
    print(f"Wrote the events into '{path}' (metadata '{FLIGHT_EVENTS}').", file=sys.stderr if quiet else sys.stdout)


def run(args: argparse.Namespace) -> int:
    if args.output is None and not args.json and not args.annotate:
        raise CommandError("say what to make: -o REPORT.html for the page, --json for the summary, --annotate for the metadata")
    if args.columns is not None and args.compare is None:
        raise CommandError("--columns describes the CSV of --compare, which is not given")
    inputs = [args.file, *([args.compare] if args.compare else [])]
    if args.output is not None:
        check_output(args.output, inputs=inputs, force=args.force)
    if args.json:
        check_standard_output(sys.stdout, inputs=inputs)
    try:
        from .. import report
        from ..recording.columns import Recording

        if args.output is not None:
            report.library_texts()
    except MissingExtra as missing:
        raise CommandError(str(missing)) from None
    simulation = _simulation(args.compare, args.columns) if args.compare is not None else None
    raw = read(args.file, need_packets=True)
    columns = Recording(raw)
    try:
        made = report.Report.of(args.file, columns, simulation)
    except ValueError as error:
        raise CommandError(f"'{args.file}': {error}") from None
    said = sys.stderr if args.json else sys.stdout
    if args.annotate:
        _annotate(raw, report.annotation(made.summary), args.json)
    if args.output is not None:
        try:
            with replacing(args.output) as out:
                out.write(made.page().encode("utf-8"))
        except OSError as error:
            raise unwritten(args.output, error) from None
        print(f"Saved {args.output} ({made.summary['note']}).", file=said)
    if args.json:
        print(json.dumps(made.summary, indent=2))
    return EXIT_OK
