"""`tyrn noise FILE.mcap` (or `tyrn noise PORT --duration S`): the IMU's noise from a still
board, as a table, a log-log plot of the Allan deviations, or YAML for calibration toolboxes.
The analysis is `tyrn.calibration.noise`'s; this module reads, collects and prints."""

from __future__ import annotations

import argparse
import math
import sys
import time
from typing import Any

import tyrn_client

from .calibration_plot import require_pyplot
from .common import EXIT_OK, CommandError, add_link_options, open_board, positive_float
from .plot import PICTURE_FORMATS, save
from .recording_input import read
from .. import fields
from ..calibration.noise import AxisNoise, NoiseReport, NotMeasurable, analyse
from ..extras import MissingExtra, require
from ..output_files import check_output, format_of
from ..recording.columns import Recording, packets_to_columns
from ..signals import StopSignals, exit_status, signal_name
from ..telemetry import batches


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "noise",
        help="the IMU's noise (Allan deviation) from a still recording or board",
        description="Measures the noise of each gyroscope and accelerometer axis of a board lying "
        "still, from a recording or, with --duration, from the board itself: the overlapping Allan "
        "deviation, and read off it the noise density (at 1 s), the bias instability (the flat "
        "minimum / 0.664) and the random walk (at 3 s). A recording in which the board moved is "
        "refused.",
    )
    parser.add_argument("source", metavar="FILE.mcap|PORT", help="a recording made by 'tyrn record', or with --duration a board's serial port")
    parser.add_argument(
        "--duration",
        type=positive_float,
        metavar="SECONDS",
        help="collect this long from the board on PORT instead of reading a recording",
    )
    add_link_options(parser)
    parser.add_argument(
        "--yaml",
        action="store_true",
        help="print the figures as YAML in the names calibration toolboxes use "
        "(accelerometer_noise_density, ..., in SI units), the per-axis figures as comments",
    )
    parser.add_argument("--plot", metavar="FILE.png", help="save the log-log plot: PNG, SVG or PDF by extension")
    parser.add_argument("--force", action="store_true", help="overwrite the --plot file if it exists")
    parser.set_defaults(run=run)


def modules() -> tuple[Any, Any]:
    try:
        return require("numpy", "noise", "tyrn noise"), require("allantools", "noise", "tyrn noise")
    except MissingExtra as missing:
        raise CommandError(str(missing)) from None


def run(args: argparse.Namespace) -> int:
    numpy, allantools = modules()
    if args.plot:
        check_output(args.plot, inputs=[] if args.duration else [args.source], force=args.force)
        format_of(args.plot, None, PICTURE_FORMATS, option=False)
        require_pyplot()
    if args.duration is None:
        columns: dict[str, Any] = dict(Recording(read(args.source, need_packets=True)).columns)
        where = f"'{args.source}'"
    else:
        columns, status = collect(args.source, args.baud, args.duration, args.timeout)
        if status is not None:
            return status
        where = f"the board on {args.source}"
    try:
        report = analyse(numpy, allantools, columns)
    except NotMeasurable as error:
        raise CommandError(f"cannot measure the noise of {where}: {error}") from None
    print(yaml_text(report) if args.yaml else "\n".join(table(report)))
    if args.plot:
        save_plot(args.plot, report)
        print(f"Plot saved to {args.plot}", file=sys.stderr if args.yaml else sys.stdout)
    return EXIT_OK


def collect(port: str, baud: int, seconds: float, timeout: float) -> tuple[dict[str, Any], int | None]:
    """The board's packets of `seconds` as columns; an exit status instead when a signal stopped it."""
    packets = []
    with StopSignals() as signals, open_board(port, baud) as client:
        print(f"Collecting for {seconds:g} s: leave the board still.", file=sys.stderr)
        client.get_data_packets()  # from before: the board may have been set down just now
        started = time.monotonic()
        for batch in batches(client, sleep=signals.wait_for):
            if signals.received is not None:
                print(f"Stopped by {signal_name(signals.received)}.", file=sys.stderr)
                return {}, exit_status(signals.received)
            packets.extend(batch)
            elapsed = time.monotonic() - started
            if not packets and elapsed >= timeout:
                raise CommandError(f"the board on {port} sent no telemetry within {timeout:g} s")
            if elapsed >= seconds:
                break
    return packets_to_columns(last_seconds(packets, seconds)), None


def last_seconds(packets: list[tyrn_client.TYRNDataPacket], seconds: float) -> list[tyrn_client.TYRNDataPacket]:
    """The packets of the last `seconds` on the board's clock. The first poll also brings what
    the port held before the collection began, when the board may still have been moving."""
    if not packets:
        return packets
    end = packets[-1].timestamp_seconds
    kept = len(packets)
    # Back from the newest packet while its time is within the window: a time from before a
    # restart of the clock, or one that is not a number, ends it too.
    while kept > 0 and end - seconds <= packets[kept - 1].timestamp_seconds <= end:
        kept -= 1
    return packets[kept:]


def unit(axis: AxisNoise) -> str:
    return fields.BY_NAME[axis.name].unit


def table(report: NoiseReport) -> list[str]:
    lines = [
        f"{report.seconds:.0f} s at {report.rate:g} Hz.",
        f"{'axis':<5} {'noise density':>22} {'bias instability':>18} {'random walk':>24}",
    ]
    for axis in [*report.gyroscope, *report.accelerometer]:
        shown = unit(axis)
        bias = ("" if axis.bias_instability_bounded else "<") + f"{axis.bias_instability:.4g} {shown}"
        walk = ("" if axis.random_walk_found else "<") + f"{axis.random_walk:.4g} {shown}/s/rtHz"
        density = f"{axis.density:.4g} {shown}/rtHz"
        lines.append(f"{fields.BY_NAME[axis.name].short:<5} {density:>22} {bias:>18} {walk:>24}")
    if not all(axis.random_walk_found for axis in [*report.gyroscope, *report.accelerometer]):
        lines.append("<: an upper bound; the recording is too short for the curve to show it.")
    return lines


def yaml_text(report: NoiseReport) -> str:
    figures = report.toolbox()
    lines = [f"# IMU noise from {report.seconds:.0f} s at {report.rate:g} Hz; each figure the largest of the three axes."]
    for kind, axes in (("gyroscope", report.gyroscope), ("accelerometer", report.accelerometer)):
        for axis in axes:
            bound = "" if axis.random_walk_found else " (upper bound)"
            lines.append(
                f"# {fields.BY_NAME[axis.name].short}: noise density {axis.density:.6g} {unit(axis)}/rtHz, "
                f"bias instability {axis.bias_instability:.6g} {unit(axis)}, "
                f"random walk {axis.random_walk:.6g} {unit(axis)}/s/rtHz{bound}"
            )
    units = {
        "accelerometer_noise_density": "m/s^2/rtHz",
        "accelerometer_random_walk": "m/s^3/rtHz",
        "gyroscope_noise_density": "rad/s/rtHz",
        "gyroscope_random_walk": "rad/s^2/rtHz",
        "update_rate": "Hz",
    }
    for name, value in figures.items():
        lines.append(f"{name}: {value:.6e}  # {units[name]}")
    return "\n".join(lines)


def save_plot(path: str, report: NoiseReport) -> None:
    pyplot = require_pyplot()
    figure, panels = pyplot.subplots(1, 2, figsize=(12, 5))
    for panel, axes, title in zip(panels, (report.gyroscope, report.accelerometer), ("Gyroscope", "Accelerometer")):
        for axis in axes:
            panel.loglog(axis.taus, axis.deviations, marker=".", label=fields.BY_NAME[axis.name].short)
            # The −½ line read for the noise density, over the curve's span.
            ends = [axis.taus[0], axis.taus[-1]]
            panel.loglog(ends, [axis.density / math.sqrt(tau) for tau in ends], linestyle=":", color="0.6", linewidth=0.8)
        panel.set_xlabel("averaging time tau (s)")
        panel.set_ylabel(f"Allan deviation ({unit(axes[0])})")
        panel.set_title(title)
        panel.grid(True, which="both", color="0.9")
        panel.legend()
    figure.tight_layout()
    try:
        save(figure, path, format_of(path, None, PICTURE_FORMATS, option=False))
    finally:
        pyplot.close(figure)
