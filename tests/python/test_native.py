"""tyrn._native: the library's fit on readings the caller collected, and the shortest text of an f32."""

from __future__ import annotations

import math
import random
import re
import struct

import pytest

import tyrn_client
from pty_board import PtyBoard
from tyrn import _native, fieldcheck
from tyrn.calibration.magnetometer_fit import calibration_lines, fit_readings, judge


def f32(value: float) -> float:
    return struct.unpack("<f", struct.pack("<f", value))[0]


def tumbling_readings(count: int, seed: int) -> list[tuple[float, float, float]]:
    """A 48 uT field seen from random orientations through the simulator's default soft and
    hard iron, with noise, as the board's single-precision readings."""
    rng = random.Random(seed)
    soft = ((1.08, 0.05, -0.03), (0.05, 0.95, 0.04), (-0.03, 0.04, 1.02))
    hard = (12.0, -8.0, 5.0)
    readings = []
    for _ in range(count):
        direction = [rng.gauss(0, 1) for _ in range(3)]
        length = math.sqrt(sum(v * v for v in direction))
        field = [48.0 * v / length for v in direction]
        readings.append(tuple(
            f32(sum(soft[row][col] * field[col] for col in range(3)) + hard[row] + rng.gauss(0, 0.3))
            for row in range(3)
        ))
    return readings


def test_native_fit_is_bit_for_bit_what_the_librarys_session_applies(tmp_path, capfd):
    readings = tumbling_readings(400, seed=4)
    path = tmp_path / "readings.bin"
    path.write_bytes(b"".join(struct.pack("<3f", *reading) for reading in readings))
    with PtyBoard("calibrate", str(path)) as board, tyrn_client.TYRNClient(board.path) as client:
        # The board sends the readings right after the reset; the session collects them.
        assert client.run_and_apply_magnetometer_calibration(2.0) is True
    applied = struct.unpack("<12f", (tmp_path / "readings.bin.applied").read_bytes())

    result = _native.fit_ellipsoid(readings)
    assert result is not None
    offsets, matrix = result
    assert offsets == applied[:3] and matrix == applied[3:]
    # The session printed the same numbers, in the same form as the command prints them.
    assert capfd.readouterr().out.splitlines() == ["Calibration result:", *calibration_lines(offsets, matrix)]
    # So the command's judgement of its own fit is that of the session's result.
    fit = fit_readings(readings)
    assert fit is not None
    assert fit.judgement == judge(readings, fieldcheck.correct(readings, applied[:3], applied[3:]))
    assert fit.judgement.spread_after < 0.02 < 0.05 < fit.judgement.spread_before


def test_native_fit_takes_any_sequence_of_number_triples_and_gives_none_when_there_is_no_fit():
    readings = tumbling_readings(50, seed=1)
    expected = _native.fit_ellipsoid(readings)
    assert expected is not None
    assert _native.fit_ellipsoid(tuple(list(r) for r in readings)) == expected
    assert _native.fit_ellipsoid(samples=readings) == expected
    numpy = pytest.importorskip("numpy")
    assert _native.fit_ellipsoid(numpy.array(readings, dtype=numpy.float32)) == expected

    assert _native.fit_ellipsoid(readings[:9]) is None  # fewer than 10
    assert _native.fit_ellipsoid([]) is None
    assert _native.fit_ellipsoid([(1.0, 2.0, 3.0)] * 20) is None  # one point: no ellipsoid
    # Non-finite readings are not screened; the fit must still end.
    _native.fit_ellipsoid([(math.nan, 0.0, 0.0), *readings])


class LyingLength:
    """Says it has 3 items but yields 2."""

    def __len__(self) -> int:
        return 3

    def __getitem__(self, index: int) -> float:
        if index >= 2:
            raise IndexError(index)
        return 1.0


class BadFloat:
    def __float__(self) -> float:
        raise ValueError("no number here")


@pytest.mark.parametrize(
    ("samples", "error", "message"),
    [
        (5, TypeError, "samples must be a sequence of (x, y, z) readings"),
        ("xyz" * 10, TypeError, "samples must be a sequence"),
        ((x for x in []), TypeError, "samples must be a sequence"),
        ([(1.0, 2.0)], TypeError, "sample 0 must be a sequence of 3 numbers"),
        ([(1.0, 2.0, 3.0), (1.0, 2.0, 3.0, 4.0)], TypeError, "sample 1 must be"),
        ([(1.0, 2.0, 3.0), 7.0], TypeError, "sample 1 must be"),
        ([b"abc"], TypeError, "sample 0 must be"),
        ([LyingLength()], TypeError, "sample 0 must be"),
        ([(1.0, 2.0, "3")], TypeError, "sample 0 must be"),
        ([(1.0, BadFloat(), 3.0)], ValueError, "no number here"),
    ],
    ids=["int", "str", "generator", "pair", "quadruple", "number", "bytes", "lying length",
         "text value", "raising __float__"],
)
def test_native_fit_refuses_what_is_not_readings_with_a_clear_error(samples, error, message):
    with pytest.raises(error, match=re.escape(message)):
        _native.fit_ellipsoid(samples)


def test_a_value_that_is_no_number_is_named_by_its_sample_with_its_own_complaint_as_cause():
    with pytest.raises(TypeError, match="sample 2 must be") as raised:
        _native.fit_ellipsoid([(1.0, 2.0, 3.0)] * 2 + [(1.0, 2.0, "3")])
    assert isinstance(raised.value.__cause__, TypeError)


def test_native_functions_bind_their_arguments_like_the_library():
    with pytest.raises(TypeError, match=r"fit_ellipsoid\(\) missing 1 required positional argument: 'samples'"):
        _native.fit_ellipsoid()
    with pytest.raises(TypeError, match=r"f32_text\(\) takes 1 positional arguments but 2 were given"):
        _native.f32_text(1.0, 2.0)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'x'"):
        _native.f32_text(x=1.0)
    with pytest.raises(TypeError):
        _native.f32_text("1.5")
    with pytest.raises(ValueError, match="no number here"):
        _native.f32_text(BadFloat())
    with pytest.raises(OverflowError):
        _native.f32_text(10**400)
    with pytest.raises(TypeError, match=r"telemetry_fields\(\) takes 0 positional arguments but 1 was given"):
        _native.telemetry_fields(1)


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (0.1, "0.1"),
        (1.0, "1"),
        (-0.0, "-0"),
        (101325.0, "101325"),
        (16777217.0, "16777216"),  # rounded to single precision first
        (48.70409774780273, "48.704098"),
        (3.4028234663852886e38, "3.4028235e+38"),
        (1e300, "inf"),  # beyond single precision
        (1.401298464324817e-45, "1e-45"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
        (math.nan, "nan"),
        (7, "7"),  # through __index__
    ],
)
def test_f32_text_is_the_shortest_text_of_the_single_precision_value(value, text):
    assert _native.f32_text(value) == text


def test_f32_text_reads_back_to_the_same_bits_and_is_never_longer_than_needed():
    numpy = pytest.importorskip("numpy")
    rng = random.Random(7)
    for _ in range(20000):
        bits = rng.getrandbits(32)
        value = struct.unpack("<f", struct.pack("<I", bits))[0]
        if math.isnan(value):
            continue
        text = _native.f32_text(value)
        assert struct.pack("<f", float(text)) == struct.pack("<I", bits)
        # No longer than numpy's shortest forms, found by another algorithm.
        single = numpy.float32(value)
        shortest = min(
            numpy.format_float_scientific(single, unique=True, trim="-"),
            numpy.format_float_positional(single, unique=True, trim="-"),
            key=len,
        )
        assert len(text) <= len(shortest), (text, shortest)
