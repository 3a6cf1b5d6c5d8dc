"""A calibration's result as one JSON object, the same for every calibration command.

A driver that was asked for --json prints `CalibrationResult.json_text()` and nothing else
on its standard output. The result of a flow (`of_flow`) names its values after the board's
`CalibrationValues` attributes (the flow's VALUE_NAMES), and takes the judgement's figures
from any fit that has `figures()`: a new part of the calibration gets its JSON by giving
both.
"""

from __future__ import annotations

import json
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Protocol, runtime_checkable

from .flow import CalibrationFlow, Values

FITTED = "fitted"  # a fit worth applying, not taken to a board
REFUSED = "refused"  # a fit, or readings, judged not worth applying

Figures = dict[str, "float | int | None"]


@runtime_checkable
class Judged(Protocol):
    """A fit whose judgement has figures for scripts."""

    def figures(self) -> Figures: ...


@dataclass
class CalibrationResult:
    part: str  # "magnetometer", ...
    outcome: str  # an Outcome's value, or FITTED or REFUSED
    values: dict[str, list[float]] = field(default_factory=dict)  # empty without a fit
    figures: Figures = field(default_factory=dict)
    reason: str | None = None  # why it was not applied
    kept: dict[str, list[float]] | None = None  # what the board held before, when it was read
    extra: dict[str, Any] = field(default_factory=dict)  # what a command adds (its source, ...)

    def as_json(self) -> dict[str, Any]:
        shown: dict[str, Any] = {"part": self.part, "outcome": self.outcome, "reason": self.reason}
        shown.update(self.values)
        shown["judgement"] = self.figures
        if self.kept is not None:
            shown["kept"] = self.kept
        shown.update(self.extra)
        finite: dict[str, Any] = _finite(shown)
        return finite

    def json_text(self) -> str:
        return json.dumps(self.as_json(), allow_nan=False)


def named(names: Sequence[str], values: Values) -> dict[str, list[float]]:
    """The values under their names; unnamed ones as values_0, values_1, ..."""
    return {
        names[index] if index < len(names) else f"values_{index}": [float(value) for value in part]
        for index, part in enumerate(values)
    }


def figures_of(fit: object) -> Figures:
    return fit.figures() if isinstance(fit, Judged) else {}


def of_flow(flow: CalibrationFlow[Any], **extra: Any) -> CalibrationResult:
    """The result of a flow that is DONE."""
    if flow.outcome is None:
        raise RuntimeError("the calibration has not ended yet")
    fitted = flow.fitted
    return CalibrationResult(
        part=flow.PART,
        outcome=flow.outcome.value,
        values={} if fitted is None else named(flow.VALUE_NAMES, fitted.values),
        figures=figures_of(fitted),
        reason=flow.reason,
        kept=None if flow.kept is None else named(flow.VALUE_NAMES, flow.kept),
        extra=extra,
    )


def _finite(value: Any) -> Any:
    # JSON has no NaN: a board may hold one, and a spread of no readings is one.
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, Mapping):
        return {key: _finite(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(item) for item in value]
    return value
