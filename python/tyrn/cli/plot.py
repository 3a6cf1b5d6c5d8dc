"""`tyrn plot`: graphs of a recording against time (needs matplotlib: the 'analysis' extra)."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from typing import Any

from .common import EXIT_OK, CommandError
from .recording_input import add_fields_option, add_file_argument, read
from .. import fields
from ..extras import MissingExtra, require
from ..output_files import check_output, format_of, replacing, unwritten
from ..recording.columns import Recording

# (title, unit, fields) of a graph.
Panel = tuple[str, str, tuple[str, ...]]


def field_panel(name: str) -> Panel:
    field = fields.BY_NAME[name]
    return field.label, field.unit, (field.name,)


# The default graphs: the flight as the board estimates it.
DEFAULT_PANELS: tuple[Panel, ...] = tuple((plot.title, plot.unit, plot.fields) for plot in fields.PLOTS)
# What -o can save, by --format or the file's extension.
PICTURE_FORMATS = ("png", "svg", "pdf")
# Backends that draw only to files.
FILE_BACKENDS = {"agg", "cairo", "pdf", "pgf", "ps", "svg", "template"}


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "plot",
        help="graphs of a recording",
        description="Draws a recording against the board's time: by default altitude, vertical "
        "velocity, world-frame vertical acceleration, tilt, Mach number and magnetic field; with "
        "--fields one graph per field. The flight's events (liftoff, burnout, apogee, deployment, "
        "landing) are marked on every graph and its phases shaded, unless --no-events. Saves a "
        "picture with -o, else opens a window (which needs a display). Needs matplotlib (the "
        "'analysis' extra).",
    )
    add_file_argument(parser)
    parser.add_argument(
        "-o", "--output", metavar="OUT.png", help="save the picture (PNG, SVG or PDF by --format or extension)"
    )
    parser.add_argument("--format", choices=PICTURE_FORMATS, help="the picture's format (default: from OUT's extension)")
    parser.add_argument("--force", action="store_true", help="overwrite OUT if it exists")
    add_fields_option(parser, "default: the flight panels")
    parser.add_argument(
        "--no-events", dest="events", action="store_false", help="leave out the flight's events and phases"
    )
    parser.set_defaults(run=run)


def pyplot_module(to_file: bool) -> Any:
    """matplotlib.pyplot, drawing to files or to a window; CommandError when it cannot."""
    try:
        matplotlib = require("matplotlib", "analysis", "tyrn plot")
        require("numpy", "analysis", "tyrn plot")
    except MissingExtra as missing:
        raise CommandError(str(missing)) from None
    if to_file:
        matplotlib.use("Agg")
    elif sys.platform.startswith("linux") and not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        raise CommandError("there is no display to open a window on (DISPLAY is not set); give -o OUT.png to save the picture")
    pyplot = require("matplotlib.pyplot", "analysis", "tyrn plot")
    if not to_file and matplotlib.get_backend().lower() in FILE_BACKENDS:
        raise CommandError(
            f"matplotlib found no window toolkit (it chose '{matplotlib.get_backend()}'); give -o OUT.png "
            "to save the picture, or install one such as tkinter"
        )
    return pyplot


def time_axis(recording: Recording) -> tuple[Any, str]:
    """The board's own clock, as the dashboard shows it; or the host's clock from the first
    packet when the board's went back (a reboot during the recording)."""
    numpy = require("numpy", "analysis", "tyrn plot")
    board = recording["timestamp_seconds"]
    timed = board[numpy.isfinite(board)]  # a packet without a time is a gap, not a restart
    if len(timed) < 2 or bool(numpy.all(numpy.diff(timed) >= 0)):
        return board, "board time (s since the board started)"
    host = recording.host_time_ns
    return (host - host[0]) / 1e9, "host time since the first packet (s; the board's clock went back)"


def draw(recording: Recording, panels: Sequence[Panel], pyplot: Any, events: bool = True) -> Any:
    """The figure; with `events`, the flights found in the recording marked on every graph."""
    seconds, label = time_axis(recording)
    figure, axes = pyplot.subplots(len(panels), 1, sharex=True, figsize=(11, 1.9 * len(panels) + 1), squeeze=False)
    for axis, (title, unit, fields) in zip(axes[:, 0], panels):
        for name in fields:
            axis.plot(seconds, recording[name], linewidth=0.9, label=name if len(fields) > 1 else None)
        axis.set_ylabel(f"{title}\n({unit})" if unit else title, fontsize=9)
        axis.grid(True, color="0.9")
        if len(fields) > 1:
            axis.legend(loc="upper right", fontsize=7)
    axes[-1, 0].set_xlabel(label)
    if events:
        from .flight_marks import mark_flights  # needs numpy, which pyplot_module() made sure of

        mark_flights(recording, seconds, list(axes[:, 0]))
    board = recording.metadata.get("device_config", {}).get("name")
    device = f" - {board}" if board else ""
    figure.suptitle(f"{os.path.basename(recording.path)}{device}: {recording.packets:,} packets")
    figure.tight_layout()
    return figure


def save(figure: Any, path: str, picture_format: str, *, dpi: int = 110) -> None:
    """The figure at `path`, which changes only once the whole picture is drawn."""
    try:
        with replacing(path) as out:
            figure.savefig(out, format=picture_format, dpi=dpi)
    except OSError as error:
        raise unwritten(path, error) from None
    except ValueError as error:  # matplotlib's word for a picture it cannot make
        raise CommandError(f"cannot save '{path}': {error}") from None


def run(args: argparse.Namespace) -> int:
    picture_format = None
    if args.output is not None:
        check_output(args.output, inputs=[args.file], force=args.force)
        picture_format = format_of(args.output, args.format, PICTURE_FORMATS)
    pyplot = pyplot_module(args.output is not None)
    raw = read(args.file, need_packets=True)
    recording = Recording(raw)
    picked = [name for name in args.fields or () if name in fields.BY_NAME]
    if args.fields and not picked:
        raise CommandError("--fields names no packet field to draw: the host time is not one")
    panels: Sequence[Panel] = [field_panel(name) for name in picked] or DEFAULT_PANELS
    figure = draw(recording, panels, pyplot, args.events)
    if args.output is None or picture_format is None:
        pyplot.show()
        return EXIT_OK
    save(figure, args.output, picture_format)
    print(f"Saved {args.output}.")
    return EXIT_OK
