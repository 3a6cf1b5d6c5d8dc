"""The IMU calibration's parts on synthetic readings: which face the board lies on, when it
lies still, the collection of each face, and the six-face fit and its judgement."""

from __future__ import annotations

import math

import pytest

from tyrn.calibration.imu_faces import FACES, FaceCollector, FaceReadings, ImuSample, StillWindow, face_of, face_reading
from tyrn.calibration.imu_fit import fit_faces

np = pytest.importorskip("numpy")

IDENTITY = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)
RATE_HZ = 100.0


def tilted(face: str, degrees: float) -> tuple[float, float, float]:
    """The face's ideal reading turned `degrees` about the sensor's x axis."""
    x, y, z = face_reading(face)
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return (x, c * y - s * z, s * y + c * z)


@pytest.mark.parametrize("face", FACES)
def test_each_faces_ideal_reading_is_seen_as_that_face_also_a_little_tilted(face):
    assert face_of(face_reading(face)) == face
    assert face_of(tuple(1.05 * v for v in tilted(face, 15.0))) == face


# (reading in the sensor's frame, the face)
BETWEEN_FACES = {
    "halfway between +Z and +X": (tilted("+Z up", 0.0)[0] + face_reading("+X up")[0],
                                  face_reading("+X up")[1], 1.0),
    "no gravity at all": (0.0, 0.0, 0.0),
    "not a number": (math.nan, 0.0, 1.0),
    "infinite": (0.0, math.inf, 0.0),
}


@pytest.mark.parametrize("reading", BETWEEN_FACES.values(), ids=BETWEEN_FACES.keys())
def test_a_reading_between_faces_or_without_meaning_is_no_face(reading):
    assert face_of(reading) is None


def samples(seconds: float, start: float = 0.0, acceleration=face_reading("+Z up"), rate=(0.5, -0.3, 0.2),
            noise_gs: float = 0.002, noise_dps: float = 0.1, wobble_gs: float = 0.0, seed: int = 1):
    """Readings at RATE_HZ: a fixed acceleration and rate with white noise, and optionally a
    wobble of the acceleration at 2 Hz (a board held in the hand)."""
    random = np.random.default_rng(seed)
    out = []
    for index in range(int(seconds * RATE_HZ)):
        t = start + index / RATE_HZ
        wobble = wobble_gs * math.sin(2 * math.pi * 2.0 * t)
        a = [value + noise_gs * random.standard_normal() + wobble for value in acceleration]
        w = [value + noise_dps * random.standard_normal() for value in rate]
        out.append(ImuSample(t, (a[0], a[1], a[2]), (w[0], w[1], w[2])))
    return out


# (the samples, whether the window shows a board lying still, on which face)
WINDOWS = {
    "still on a face": (samples(1.0), "+Z up"),
    "still on its side": (samples(1.0, acceleration=face_reading("-Y up")), "-Y up"),
    "gyroscope offsets of a few deg/s are still still": (samples(1.0, rate=(3.0, -2.0, 1.0)), "+Z up"),
    "held in a shaking hand": (samples(1.0, wobble_gs=0.05), None),
    "turning slowly at a steady rate": (samples(1.0, rate=(0.0, 0.0, 20.0)), None),
    "a noisy gyroscope": (samples(1.0, noise_dps=3.0), None),
    "too short a window": (samples(0.3), None),
    "a reading that is not a number": (samples(0.5) + [ImuSample(0.5, (math.nan, 0.0, 1.0), (0.0, 0.0, 0.0))]
                                       + samples(0.5, start=0.51), None),
    "the clock started over": (samples(1.0) + samples(0.2, start=0.0), None),
}


@pytest.mark.parametrize(("readings", "lying"), WINDOWS.values(), ids=WINDOWS.keys())
def test_a_window_tells_whether_the_board_lies_still_and_on_which_face(readings, lying):
    window = StillWindow()
    for sample in readings:
        window.add(sample)
    assert window.lying() == lying


def test_a_window_forgets_a_movement_once_it_has_passed():
    window = StillWindow()
    for sample in samples(1.0, wobble_gs=0.2) + samples(0.6, start=1.0):
        window.add(sample)
    assert window.lying() == "+Z up"


def collect(readings, face_seconds: float = 1.0) -> tuple[FaceCollector, list[str]]:
    collector = FaceCollector(face_seconds)
    completed = [face for face in map(collector.add, readings) if face is not None]
    return collector, completed


def test_each_face_is_collected_once_for_one_still_stretch_of_its_seconds():
    readings = []
    start = 0.0
    for face in FACES + ("+Z up",):  # the first face again at the end adds nothing
        readings += samples(0.4, start=start, acceleration=face_reading(face), wobble_gs=0.3)  # turning it over
        readings += samples(2.0, start=start + 0.4, acceleration=face_reading(face))
        start += 2.4
    collector, completed = collect(readings)
    assert completed == list(FACES)
    assert collector.missing() == []
    for face in FACES:
        done = collector.done[face]
        assert math.dist(done.acceleration, face_reading(face)) < 0.001
        assert done.count >= RATE_HZ  # a second's worth, from one stretch
        assert np.mean(done.rates, axis=0) == pytest.approx((0.5, -0.3, 0.2), abs=0.03)


def test_a_stretch_cut_short_by_a_movement_starts_again():
    readings = samples(0.9) + samples(0.3, start=0.9, wobble_gs=0.3) + samples(0.9, start=1.2)
    collector, completed = collect(readings)
    assert completed == [] and collector.missing() == list(FACES)
    collector, completed = collect(readings + samples(1.5, start=2.1))
    assert completed == ["+Z up"]


def faces_seen_by(matrix: np.ndarray, offsets: np.ndarray, gyro=(0.7, -0.4, 0.3)) -> dict[str, FaceReadings]:
    """The six faces' mean readings of an accelerometer that reads matrix @ a + offsets."""
    return {
        face: FaceReadings(face, tuple(matrix @ np.array(face_reading(face)) + offsets), [gyro] * 50, 50)
        for face in FACES
    }


def turn_about_z(degrees: float) -> np.ndarray:
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


# (the accelerometer's matrix, its offsets in g)
ERRORS = {
    "none": (np.eye(3), np.zeros(3)),
    "offsets only": (np.eye(3), np.array([0.03, -0.02, 0.045])),
    "scale and misalignment": (
        np.array([[1.015, 0.006, -0.004], [-0.005, 0.988, 0.008], [0.007, -0.006, 1.012]]),
        np.array([0.03, -0.02, 0.045]),
    ),
    "large errors and a board turned on the table": (
        turn_about_z(3.0) @ np.diag([1.1, 0.9, 1.05]),
        np.array([-0.2, 0.15, 0.1]),
    ),
}


@pytest.mark.parametrize(("matrix", "offsets"), ERRORS.values(), ids=ERRORS.keys())
def test_the_fit_recovers_the_offsets_and_the_inverse_matrix(matrix, offsets):
    fit = fit_faces(faces_seen_by(matrix, offsets), IDENTITY)
    assert not isinstance(fit, str)
    assert fit.accel_offsets == pytest.approx(offsets, abs=1e-6)
    assert np.array(fit.accel_matrix).reshape(3, 3) @ matrix == pytest.approx(np.eye(3), abs=1e-6)
    assert fit.gyro_offsets == pytest.approx((0.7, -0.4, 0.3), abs=1e-6)
    assert fit.residual_after < 1e-6
    assert fit.refusal() is None
    assert all(face.error_after < 1e-6 for face in fit.faces)
    assert fit.figures()["residual_after_gs"] == fit.residual_after


def test_the_judgement_measures_before_and_after_and_names_a_face_that_was_not_square():
    matrix, offsets = ERRORS["scale and misalignment"]
    faces = faces_seen_by(matrix, offsets)
    fit = fit_faces(faces, IDENTITY)
    assert not isinstance(fit, str)
    lengths = [math.sqrt(sum(v * v for v in faces[face].acceleration)) for face in FACES]
    assert fit.residual_before == pytest.approx(math.sqrt(np.mean((np.array(lengths) - 1.0) ** 2)))
    assert not any(line.startswith("Warning") for line in fit.report())
    # One face laid 5 degrees askew: the fit cannot agree with all six.
    faces["+X up"] = FaceReadings("+X up", tuple(matrix @ np.array(tilted("+X up", 5.0)) + offsets), [], 0)
    askew = fit_faces(faces, IDENTITY)
    assert not isinstance(askew, str)
    assert any(line.startswith("Warning: the face") for line in askew.report())


def test_the_gyroscope_matrix_stays_as_the_board_had_it():
    kept = (1.01, 0.0, 0.0, 0.0, 0.99, 0.0, 0.0, 0.0, 1.0)
    fit = fit_faces(faces_seen_by(np.eye(3), np.zeros(3)), kept)
    assert not isinstance(fit, str)
    assert fit.gyro_matrix == pytest.approx(kept)


def test_a_fit_that_makes_the_faces_worse_is_refused():
    faces = faces_seen_by(np.eye(3), np.zeros(3))
    fit = fit_faces(faces, IDENTITY)
    assert not isinstance(fit, str)
    fit.residual_before, fit.residual_after = 0.001, 0.002
    assert fit.refusal() == "The correction does not bring the faces' |g| closer to 1 g, so it is not applied."


# (faces handed to the fit, the start of why there is no fit)
NO_FIT = {
    "a face missing": ({face: FaceReadings(face, face_reading(face), [], 0) for face in FACES[:5]},
                       "No still readings of -Y up."),
    "all faces alike": ({face: FaceReadings(face, (0.0, 0.0, 1.0), [(0.0, 0.0, 0.0)], 1) for face in FACES},
                        "The faces' readings do not span three axes"),
    "not a number": ({face: FaceReadings(face, (math.nan, 0.0, 1.0), [], 0) for face in FACES},
                     "The faces' readings are not all finite numbers."),
}


@pytest.mark.parametrize(("faces", "why"), NO_FIT.values(), ids=NO_FIT.keys())
def test_readings_that_cannot_be_fitted_give_a_reason(faces, why):
    fit = fit_faces(faces, IDENTITY)
    assert isinstance(fit, str) and fit.startswith(why)
