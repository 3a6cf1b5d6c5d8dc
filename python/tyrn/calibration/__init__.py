"""Calibration of the board as flows without I/O of their own beyond the client.

A flow (`flow.CalibrationFlow`) owns the whole safe sequence: keep the board's calibration,
reset a part of it to neutral, collect readings, fit and judge them, apply the fit and read
it back, and on any failure after the reset put the kept part back. It prints nothing and
waits on nothing but the client's own requests, so a driver (`tyrn calibrate`, the
dashboard's button, a test with a scripted board) runs it step by step on its own terms.

    flow = MagnetometerCalibration(timeout, duration, say=print, stop=lambda: None,
                                   how_to_stop="Ctrl-C stops.")

Every driver prints a run's result for scripts the same way: `result.of_flow(flow)` (a
`CalibrationResult`, with `json_text()`). A fit from a recording is `recorded`'s, and the
IMU's noise from a still recording `noise`'s.
"""

from .flow import CalibrationFlow, Outcome, Step
from .imu import ImuCalibration
from .magnetometer import MagnetometerCalibration
from .result import CalibrationResult

__all__ = ["CalibrationFlow", "CalibrationResult", "ImuCalibration", "MagnetometerCalibration", "Outcome", "Step"]
