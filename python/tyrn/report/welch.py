"""Power spectral density by Welch's method, with numpy alone: the vibration a phase of the
flight puts on the accelerometer."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ..flight.series import Array

SEGMENT_SAMPLES = 256  # a 4 Hz resolution at 1 kHz; shorter phases get shorter segments
MIN_SEGMENT_SAMPLES = 16


@dataclass(frozen=True)
class Spectrum:
    frequency_hz: Array
    density: Array  # (m/s^2)^2 / Hz


def welch(values: Array, period: float, segment: int = SEGMENT_SAMPLES) -> Spectrum | None:
    """The one-sided PSD of evenly sampled `values`: Hann-windowed segments overlapping by
    half, each less its mean, averaged. None when there are too few samples for a segment."""
    values = values[np.isfinite(values)]  # a sensor's NaN would spoil every segment it falls in
    segment = min(segment, 1 << (max(len(values), 1).bit_length() - 1))
    if segment < MIN_SEGMENT_SAMPLES or period <= 0:
        return None
    step = segment // 2
    starts = np.arange(0, len(values) - segment + 1, step)
    windows = np.lib.stride_tricks.sliding_window_view(values, segment)[starts]
    window = np.hanning(segment)
    detrended = windows - windows.mean(axis=1, keepdims=True)
    power = np.abs(np.fft.rfft(detrended * window, axis=1)) ** 2
    density: Array = np.asarray(power.mean(axis=0) * period / float(np.sum(window**2)), dtype=np.float64)
    # One-sided: every bin but the constant and the Nyquist stands for its negative twin too.
    density[1:-1] *= 2.0
    frequency: Array = np.fft.rfftfreq(segment, period).astype(np.float64)
    return Spectrum(frequency, density)
