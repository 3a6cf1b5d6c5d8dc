"""Which board the dashboard shows: the one it first opened, known by its device id.

A board that went away usually comes back at the same path, but so can another program's
device (a pseudo-terminal's number is given again once free): what answers at the path must
say it is the same board before the dashboard takes it.
"""

from __future__ import annotations

import os

import tyrn_client

from ..boards import device_id
from .board import WrongBoard


def node_of(path: str) -> object | None:
    """What the path leads to now: a device that went away and came back is another node."""
    try:
        found = os.stat(path)
    except OSError:
        return None
    return (found.st_dev, found.st_ino, found.st_rdev, found.st_ctime_ns)


class SameBoard:
    """Remembers the board first seen at the port and refuses any other there."""

    def __init__(self, port: str) -> None:
        self.port = port
        self.expected: int | None = None

    def check(self, info: tyrn_client.DeviceInfo | None) -> None:
        """Raises WrongBoard unless info is the board seen first (the first answer sets it)."""
        if self.expected is None:
            if info is not None:
                self.expected = info.id
            return
        expected = device_id(self.expected)
        if info is None:
            raise WrongBoard(
                f"the device at {self.port} did not say which board it is; waiting for board {expected}",
                definite=False,
            )
        if info.id != self.expected:
            raise WrongBoard(
                f"refused the board at {self.port}: its id is {device_id(info.id)}, not {expected} "
                "of the board shown; waiting for that board",
                definite=True,
            )
