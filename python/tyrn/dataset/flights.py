"""The flights table: one row per flight found in a recording, or one row for a recording in
which none was found (its `flight_index` null), each with what the recording says about its
board and about itself."""

from __future__ import annotations

import json
from typing import Any

from ..flight import EVENTS, FlightAnalysis
from ..flight.model import Flight, LinkHealth, Peak
from ..recording.columns import Recording
from ..recording.schema import CALIBRATION, CALIBRATION_VALUES, DEVICE_CONFIG, DEVICE_INFO, HOST_TIME

# A peak's value is the column named here, and its board time the same name + "_seconds".
PEAKS = (
    ("max_velocity", "max_velocity_meters_per_s"),
    ("max_acceleration", "max_acceleration_meters_per_s2"),
    ("max_mach", "max_mach"),
)


def schema(pyarrow: Any) -> Any:
    """The table's columns in order (the partition's keys are in its path, not here)."""
    text, f64, i64, i32, flag = pyarrow.string(), pyarrow.float64(), pyarrow.int64(), pyarrow.int32(), pyarrow.bool_()
    utc = pyarrow.timestamp("ns", tz="UTC")
    columns = [
        ("source", text),  # the file added, as an absolute path
        ("name", text),
        ("firmware", text),
        ("protocol", text),
        ("frequency_hz", i32),
        *((name, pyarrow.list_(f64)) for name in CALIBRATION_VALUES),
        ("start_time", utc),  # host times of the first and last packets
        ("end_time", utc),
        ("board_start_seconds", f64),
        ("board_end_seconds", f64),
        ("packets", i64),
        ("link_period_seconds", f64),
        ("link_gaps", i64),
        ("link_missing_packets", i64),
        ("link_longest_gap_seconds", f64),
        ("complete", flag),  # finished by its recorder, nothing damaged
        ("finished", flag),
        ("damaged", flag),  # read up to its damage: `damage` says where
        ("damage", text),
        ("flights", i32),  # found in the recording
        ("note", text),
        ("flight_index", i32),  # null: no flight
        *((f"{event}_seconds", f64) for event in EVENTS),
        ("apogee_meters", f64),
        ("apogee_pressure_meters", f64),
        *(column for _, name in PEAKS for column in ((name, f64), (f"{name}_seconds", f64))),
        ("max_ascent_tilt_degrees", f64),
        ("descent_rate_meters_per_s", f64),
        ("flight_seconds", f64),
        ("flight_packets", i64),
        ("flight_gaps", i64),
        ("flight_missing_packets", i64),
    ]
    return pyarrow.schema(columns)


def _numbers(text: str | None) -> list[float] | None:
    """A calibration value (JSON numbers, maybe nested rows) as one flat list."""
    if text is None:
        return None
    try:
        value = json.loads(text)
    except ValueError:
        return None
    flat: list[float] = []
    pending = [value]
    while pending:
        item = pending.pop(0)
        if isinstance(item, list):
            pending[:0] = item
        elif isinstance(item, (int, float)) and not isinstance(item, bool):
            flat.append(float(item))
        else:
            return None
    return flat


def _frequency(text: str | None) -> int | None:
    try:
        value = int(text) if text is not None else None
    except ValueError:
        return None
    return value if value is not None and 0 <= value < 1 << 31 else None


def _link(prefix: str, link: LinkHealth) -> dict[str, Any]:
    return {f"{prefix}_gaps": link.gaps, f"{prefix}_missing_packets": link.missing_packets}


def _recording_row(recording: Recording, analysis: FlightAnalysis, source: str) -> dict[str, Any]:
    info = recording.metadata.get(DEVICE_INFO, {})
    config = recording.metadata.get(DEVICE_CONFIG, {})
    calibration = recording.metadata.get(CALIBRATION, {})
    host, board = recording[HOST_TIME], recording["timestamp_seconds"]
    return {
        "source": source,
        "name": config.get("name"),
        "firmware": info.get("firmware_version"),
        "protocol": config.get("protocol"),
        "frequency_hz": _frequency(config.get("frequency")),
        **{name: _numbers(calibration.get(name)) for name in CALIBRATION_VALUES},
        "start_time": int(host[0]),
        "end_time": int(host[-1]),
        "board_start_seconds": float(board[0]),
        "board_end_seconds": float(board[-1]),
        "packets": recording.packets,
        "link_period_seconds": analysis.link.period_seconds,
        "link_longest_gap_seconds": analysis.link.longest_gap_seconds,
        **_link("link", analysis.link),
        "complete": recording.complete,
        "finished": recording.raw.finished,
        "damaged": bool(recording.damaged),
        "damage": recording.damage,
        "flights": len(analysis.flights),
        "note": analysis.note,
    }


def _peak(name: str, peak: Peak | None) -> dict[str, Any]:
    return {name: peak.value if peak else None, f"{name}_seconds": peak.time_seconds if peak else None}


def _flight_row(index: int, flight: Flight) -> dict[str, Any]:
    figures = flight.figures
    return {
        "flight_index": index,
        **{f"{event}_seconds": getattr(flight, event) for event in EVENTS},
        "apogee_meters": figures.apogee_meters,
        "apogee_pressure_meters": figures.apogee_pressure_meters,
        **{key: value for field, name in PEAKS for key, value in _peak(name, getattr(figures, field)).items()},
        "max_ascent_tilt_degrees": figures.max_ascent_tilt_degrees,
        "descent_rate_meters_per_s": figures.descent_rate_meters_per_s,
        "flight_seconds": figures.flight_seconds,
        "flight_packets": flight.link.packets,
        **_link("flight", flight.link),
    }


def flights_table(recording: Recording, analysis: FlightAnalysis, source: str, pyarrow: Any) -> Any:
    """The recording's rows as a pyarrow Table of schema()."""
    shared = _recording_row(recording, analysis, source)
    rows = [{**shared, **_flight_row(index, flight)} for index, flight in enumerate(analysis.flights)]
    table_schema = schema(pyarrow)
    for row in rows or [shared]:
        # from_pylist leaves a misspelt key's column null without a word.
        unknown = set(row) - set(table_schema.names)
        assert not unknown, unknown
    return pyarrow.Table.from_pylist(rows or [shared], schema=table_schema)
