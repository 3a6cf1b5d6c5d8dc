"""Before/after pictures of magnetometer readings (needs matplotlib, imported only here)."""

from __future__ import annotations

import importlib
from collections.abc import Sequence
from types import ModuleType

from .common import CommandError
from .plot import PICTURE_FORMATS, save
from .. import fields
from ..extras import MissingExtra, require
from ..fieldcheck import Vector
from ..output_files import check_output, format_of

AXES = (("x", "y", 0, 1), ("x", "z", 0, 2), ("y", "z", 1, 2))
UNIT = fields.BY_NAME["mx"].unit  # the magnetometer's


def require_pyplot() -> ModuleType:
    """matplotlib.pyplot drawing to files only, or CommandError saying how to get it."""
    try:
        matplotlib = require("matplotlib", "plot", "--plot")
    except MissingExtra as missing:
        raise CommandError(str(missing)) from None
    matplotlib.use("Agg")  # files only: no display needed
    return importlib.import_module("matplotlib.pyplot")


def check_plot_output(path: str, force: bool) -> str:
    """The picture's format; OutputRefused when the path may not be written."""
    check_output(path, force=force)
    return format_of(path, None, PICTURE_FORMATS, option=False)


def save_plot(path: str, raw: Sequence[Vector], corrected: Sequence[Vector] | None) -> None:
    """Three projections (xy, xz, yz) of the readings before and, if given, after correction."""
    pyplot = require_pyplot()
    figure, panels = pyplot.subplots(1, 3, figsize=(15, 5.4))
    for panel, (first, second, i, j) in zip(panels, AXES):
        panel.scatter([p[i] for p in raw], [p[j] for p in raw], s=3, color="tab:orange", label="before")
        if corrected is not None:
            panel.scatter(
                [p[i] for p in corrected], [p[j] for p in corrected], s=3, color="tab:blue", label="after"
            )
        panel.axhline(0, color="0.8", linewidth=0.8)
        panel.axvline(0, color="0.8", linewidth=0.8)
        panel.set_aspect("equal", adjustable="datalim")
        panel.set_xlabel(f"{first} ({UNIT})")
        panel.set_ylabel(f"{second} ({UNIT})")
        panel.set_title(f"{first}{second} plane")
    panels[0].legend(loc="upper right", markerscale=4)
    figure.suptitle("Magnetic field readings before and after calibration")
    figure.tight_layout()
    try:
        save(figure, path, format_of(path, None, PICTURE_FORMATS, option=False), dpi=100)
    finally:
        pyplot.close(figure)
