"""`tyrn calibrate`: calibrate the magnetometer, then judge the result from its readings."""

from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass

import tyrn_client

from .. import fieldcheck
from .common import EXIT_FAILURE, EXIT_OK, add_port_options, non_negative_float, open_board
from ..fieldcheck import Vector

DEFAULT_DURATION_SECONDS = 20.0
POOR_COVERAGE = 0.6
# Timing noise between the board's clock and ours, in seconds (see collection_window).
CLOCK_MARGIN_SECONDS = 0.02
MIN_READINGS = 10


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "calibrate",
        help="calibrate the magnetometer and judge the result",
        description="Collects magnetometer readings while you turn the board through every "
        "orientation, fits and applies a calibration, then reports how uniform the corrected "
        "field is and how much of the sphere the readings covered.",
    )
    add_port_options(parser)
    parser.add_argument(
        "--duration",
        type=non_negative_float,
        default=DEFAULT_DURATION_SECONDS,
        metavar="SECONDS",
        help=f"how long to collect readings (default {DEFAULT_DURATION_SECONDS:g})",
    )
    parser.add_argument("--plot", metavar="FILE.png", help="save a before/after picture (needs matplotlib)")
    parser.set_defaults(run=run)


def field(packet: tyrn_client.TYRNDataPacket) -> Vector:
    return (
        packet.magnetic_field_x_microteslas,
        packet.magnetic_field_y_microteslas,
        packet.magnetic_field_z_microteslas,
    )


def collection_window(
    packets: Sequence[tyrn_client.TYRNDataPacket], duration: float, call_seconds: float
) -> list[tyrn_client.TYRNDataPacket]:
    """The packets that certainly arrived while the calibration was collecting.

    The calibration call first resets the board's correction, collects for `duration`
    seconds, then fits and writes the new correction. Packets from before the reset carry
    the old correction and packets from after the write the new one, so neither are raw
    readings. Only the call's total time is known here: the collection ended at least
    `call_seconds - duration` before the call returned, and began at most `duration` plus
    that before. Measured back from the last packet on the board's clock, the window below
    lies inside the collection whatever the split.
    """
    if len(packets) < 2:
        return []
    stamps = [packet.timestamp_seconds for packet in packets]
    if any(b <= a for a, b in zip(stamps, stamps[1:])):
        return []  # the board's clock restarted: its timestamps cannot place the packets
    period = (stamps[-1] - stamps[0]) / (len(stamps) - 1)
    slack = max(0.0, call_seconds - duration)
    start = stamps[-1] - duration + period + CLOCK_MARGIN_SECONDS
    end = stamps[-1] - slack - CLOCK_MARGIN_SECONDS
    return [packet for packet in packets if start <= packet.timestamp_seconds <= end]


@dataclass
class Judgement:
    readings: int
    spread_before: float
    spread_after: float | None  # None without a correction to apply
    coverage: float

    def lines(self) -> list[str]:
        after = "" if self.spread_after is None else f", {self.spread_after:.2%} after"
        regions = round(self.coverage * fieldcheck.BANDS * fieldcheck.SECTORS)
        return [
            f"Readings:            {self.readings}",
            f"Field length spread: {self.spread_before:.2%} before correction{after}",
            f"Coverage:            {self.coverage:.0%} of the sphere "
            f"({regions} of {fieldcheck.BANDS * fieldcheck.SECTORS} regions)",
        ]

    def warnings(self) -> list[str]:
        found = []
        if self.coverage < POOR_COVERAGE:
            found.append(
                f"Warning: the readings cover only {self.coverage:.0%} of the sphere, so the "
                "calibration is poorly constrained. Turn the board through more orientations "
                "(upside down and onto every side) and calibrate again."
            )
        if self.spread_after is not None and self.spread_after >= self.spread_before:
            found.append("Warning: the correction does not make the field's length more uniform.")
        return found


def judge(raw: Sequence[Vector], corrected: Sequence[Vector] | None) -> Judgement:
    """Spread before and after, and the coverage of the corrected directions.

    Without a correction the coverage is taken around the readings' mean.
    """
    if corrected is None:
        centre = fieldcheck.centroid(raw)
        directions = [(x - centre[0], y - centre[1], z - centre[2]) for x, y, z in raw]
    else:
        directions = list(corrected)
    return Judgement(
        readings=len(raw),
        spread_before=fieldcheck.spread(raw),
        spread_after=None if corrected is None else fieldcheck.spread(corrected),
        coverage=fieldcheck.coverage(directions),
    )


OUTCOMES = {
    True: "The board accepted the calibration.",
    False: "The board refused the calibration.",
    None: "No calibration was applied: the board did not confirm the reset or the final "
    "write in time, or the readings could not be fitted (too few, or not around a centre).",
}


def run(args: argparse.Namespace) -> int:
    if args.plot:
        from .calibration_plot import require_pyplot

        require_pyplot()  # before the user spends the collection time
    with open_board(args.port, args.baud) as client:
        client.get_data_packets()  # only readings from the calibration itself count
        print(f"Collecting for {args.duration:g} s: turn the board slowly through every orientation.")
        # The library prints its result straight to file descriptor 1.
        sys.stdout.flush()
        started = time.monotonic()
        outcome = client.run_and_apply_magnetometer_calibration(
            args.duration, apply_timeout_seconds=args.timeout
        )
        call_seconds = time.monotonic() - started
        packets = client.get_data_packets()
        applied = client.get_calibration(timeout_seconds=args.timeout) if outcome is True else None
    print(OUTCOMES[outcome])
    if call_seconds < args.duration:
        # The collection alone takes that long: the board never confirmed the reset.
        print("Nothing was collected: the board did not confirm the reset of its calibration.")
        return EXIT_FAILURE

    window = collection_window(packets, args.duration, call_seconds)
    if len(window) < MIN_READINGS:
        print(f"Too few readings ({len(window)}) to judge the calibration.")
        return EXIT_OK if outcome is True else EXIT_FAILURE
    raw = [field(packet) for packet in window]
    corrected = None
    if applied is not None:
        corrected = fieldcheck.correct(raw, applied.magnetometer_offsets, applied.magnetometer_scale_matrix)
    elif outcome is True:
        print(f"The board did not send its calibration back within {args.timeout:g} s.")
    judgement = judge(raw, corrected)
    print("\n".join(judgement.lines()))
    for warning in judgement.warnings():
        print(warning)
    if args.plot:
        from .calibration_plot import save_plot

        save_plot(args.plot, raw, corrected)
        print(f"Plot saved to {args.plot}")
    return EXIT_OK if outcome is True else EXIT_FAILURE
