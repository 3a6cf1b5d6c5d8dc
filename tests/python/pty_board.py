"""A board played by another process on the master side of a pseudo-terminal.

The client under test opens the slave path. PtyBoard plays the board in a process of its
own (for behaviours that must not share the test's interpreter); ThreadBoard plays it in a
thread of the test, which runs while the client's blocking methods wait.

    with PtyBoard("answer") as board:
        client = TYRNClient(board.path, timeout=5.0)

Behaviours (the board process ends when the client's side hangs up, or when stopped):
    answer    answers every get-device-info command with a device-information response
    hang-up   hangs up the line as soon as it has received one whole command frame
    flood N   sends N telemetry frames as fast as the line takes them, then stays quiet
    calibrate FILE
              plays a calibration session: acknowledges the first set-magnetometer-calibration
              command (the reset), waits SETTLE_SECONDS for the listener to start, sends one
              telemetry frame per magnetometer reading in FILE (x, y, z as little-endian
              float32), then writes the payload of the second command (the fitted calibration)
              to FILE + ".applied" before acknowledging it
"""

from __future__ import annotations

import os
import select
import signal
import struct
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path

import wire

DEVICE_ID = 0x1234_5678_9ABC_DEF0
FIRMWARE = b"9.8.7"
SETTLE_SECONDS = 0.3


class PtyBoard:
    """keep_line: hold the slave side open until stopped, for a client in another process,
    which opens it later than the board starts reading (a line nobody holds reads as hung up)."""

    def __init__(self, behaviour: str, *arguments: str, keep_line: bool = False) -> None:
        self.behaviour = [behaviour, *arguments]
        self.path = ""
        self.process: subprocess.Popen[bytes] | None = None
        self.keep_line = keep_line
        self._slave: int | None = None

    def __enter__(self) -> PtyBoard:
        master, slave = os.openpty()
        self.path = os.ttyname(slave)
        if self.keep_line:
            self._slave = slave
        else:
            os.close(slave)
        # The board process holds the only master descriptor: when it ends, the line hangs up.
        self.process = subprocess.Popen(
            [sys.executable, str(Path(__file__)), str(master), *self.behaviour],
            pass_fds=[master],
            cwd=Path(__file__).parent,
        )
        os.close(master)
        return self

    def __exit__(self, *_: object) -> None:
        self.stop()

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        if self.process is not None:
            self.process.wait(timeout=10)
        if self._slave is not None:
            os.close(self._slave)
            self._slave = None

    def wait(self, timeout: float) -> int:
        assert self.process is not None
        return self.process.wait(timeout=timeout)


class ThreadBoard:
    """A board played by a thread of the test: `reply(identifier, payload)` is called on that
    thread for every command frame the client writes, what it returns (if anything) is
    written back at once, and then `after(identifier)` is called.

        with ThreadBoard(lambda identifier, _: ANSWER) as board:
            client = TYRNClient(board.path, timeout=5.0)
    """

    def __init__(
        self,
        reply: Callable[[int, bytes], bytes | None],
        after: Callable[[int], object] = lambda _: None,
    ) -> None:
        self.reply = reply
        self.after = after
        self.path = ""
        self._master = -1
        self._slave = -1
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self) -> ThreadBoard:
        self._master, self._slave = os.openpty()
        self.path = os.ttyname(self._slave)
        self._thread.start()
        return self

    def __exit__(self, *_: object) -> None:
        self._stopping.set()
        self._thread.join(timeout=10)
        os.close(self._master)
        os.close(self._slave)

    def _serve(self) -> None:
        commands = wire.FrameScanner({wire.HEADER_COMMAND})
        while not self._stopping.is_set():
            # A short select only so that the end of the test is noticed.
            if not select.select([self._master], [], [], 0.05)[0]:
                continue
            try:
                chunk = os.read(self._master, 65536)
            except OSError:
                return
            for _, identifier, payload in commands.feed(chunk):
                answer = self.reply(identifier, payload)
                if answer:
                    _write_all(self._master, answer)
                self.after(identifier)


def device_info_answer() -> bytes:
    """The response to a get-device-info command."""
    return wire.frame(
        wire.HEADER_RESPONSE, wire.CMD_GET_DEVICE_INFO, wire.device_info_payload(DEVICE_ID, FIRMWARE)
    )


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view) :]
        except BlockingIOError:
            select.select([], [fd], [])


def _calibration_step(master: int, readings: Path, write: int, payload: bytes) -> None:
    ack = wire.frame(wire.HEADER_RESPONSE, wire.CMD_SET_MAGNETOMETER_CALIBRATION, b"\x01")
    if write == 2:
        readings.with_name(readings.name + ".applied").write_bytes(payload)
    _write_all(master, ack)
    if write == 1:
        time.sleep(SETTLE_SECONDS)
        data = readings.read_bytes()
        for index, (x, y, z) in enumerate(struct.iter_unpack("<3f", data)):
            values = wire.telemetry_values(timestamp=index / 100, magnetic_field=(x, y, z))
            _write_all(master, wire.data_frame(values))


def _run(master: int, behaviour: str, arguments: list[str]) -> None:
    if behaviour == "flood":
        frame = wire.data_frame(wire.telemetry_values())
        batch = frame * 100
        for _ in range(int(arguments[0]) // 100):
            _write_all(master, batch)
        _write_all(master, frame * (int(arguments[0]) % 100))
    commands = wire.FrameScanner({wire.HEADER_COMMAND})
    writes = 0
    answer = device_info_answer()
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the client closed the slave side
            return
        if not chunk:
            return
        for _, identifier, payload in commands.feed(chunk):
            if behaviour == "hang-up":
                return
            if behaviour == "answer" and identifier == wire.CMD_GET_DEVICE_INFO:
                _write_all(master, answer)
            if behaviour == "calibrate" and identifier == wire.CMD_SET_MAGNETOMETER_CALIBRATION:
                writes += 1
                _calibration_step(master, Path(arguments[0]), writes, payload)


if __name__ == "__main__":
    _run(int(sys.argv[1]), sys.argv[2], sys.argv[3:])
