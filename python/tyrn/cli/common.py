"""What every subcommand shares: argument types, link options, opening the port, failures."""

from __future__ import annotations

import argparse
import errno
import math
from collections.abc import Iterator
from contextlib import contextmanager

import tyrn_client

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130  # the shell's status for a command ended by Ctrl-C

DEFAULT_BAUD = 2_000_000
DEFAULT_TIMEOUT_SECONDS = 5.0


class CommandError(Exception):
    """A failure reported to the user as one plain line; the command exits with status 1."""


def positive_float(text: str) -> float:
    """argparse type: a finite number above zero."""
    value = _finite(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be greater than 0, got '{text}'")
    return value


def positive_int(text: str) -> int:
    """argparse type: a whole number of one or more."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"needs a whole number, got '{text}'") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got '{text}'")
    return value


def tcp_port(text: str) -> int:
    """argparse type: a TCP port number, 0 for any free one."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"needs a whole number, got '{text}'") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"must be from 0 to 65535, got '{text}'")
    return value


def baud_rate(text: str) -> int:
    """argparse type: a baud rate the serial port can be asked for (unsigned 32-bit)."""
    value = positive_int(text)
    if value > 2**32 - 1:
        raise argparse.ArgumentTypeError(f"is too large, got '{text}'")
    return value


def _finite(text: str) -> float:
    # The library turns negative or non-finite time-outs into a panic, not an OSError, so
    # every duration is checked here, before it gets that far.
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"needs a number, got '{text}'") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"needs a finite number, got '{text}'")
    return value


def add_port_options(parser: argparse.ArgumentParser, *, port_required: bool = True) -> None:
    """The PORT argument and the link options of every command that talks to a board."""
    parser.add_argument(
        "port",
        metavar="PORT",
        nargs=None if port_required else "?",
        help="serial port of the board, e.g. /dev/ttyACM0",
    )
    add_link_options(parser)


def add_link_options(parser: argparse.ArgumentParser) -> None:
    """The options of the serial link, for a command that takes its board in its own way."""
    parser.add_argument(
        "--baud",
        type=baud_rate,
        default=DEFAULT_BAUD,
        help=f"baud rate of the serial link (default {DEFAULT_BAUD})",
    )
    parser.add_argument(
        "--timeout",
        type=positive_float,
        default=DEFAULT_TIMEOUT_SECONDS,
        metavar="SECONDS",
        help=f"how long to wait for the board's answers (default {DEFAULT_TIMEOUT_SECONDS:g})",
    )


# The library's texts are its own and name other systems' ports; this command runs on Linux,
# so it adds what to do here.
NOT_FOUND_HINT = (
    "A board on USB is usually /dev/ttyACM0 or /dev/ttyUSB0: 'tyrn ports' lists this machine's "
    "serial ports (or: ls /dev/ttyACM* /dev/ttyUSB*)."
)
PERMISSION_HINT = (
    "Serial ports belong to the 'dialout' group: add yourself with 'sudo usermod -aG dialout "
    "$USER' and log in again, or give the port to your group with a udev rule (see the README)."
)


# What the system's errno says about a port that would not open; the library's words are
# for people and may change, the errno does not.
_NOT_FOUND_ERRNOS = frozenset({errno.ENOENT, errno.ENODEV, errno.ENXIO})
_PERMISSION_ERRNOS = frozenset({errno.EACCES, errno.EPERM})


def describe_open_failure(port: str, error: OSError) -> str:
    """The library's own message, with what to do about it on Linux."""
    text = str(error)
    if error.errno == errno.EBUSY:
        return f"{text}\nAnother program is using '{port}'; close it and try again."
    if error.errno in _NOT_FOUND_ERRNOS:
        return f"{text}\n{NOT_FOUND_HINT}"
    if error.errno in _PERMISSION_ERRNOS:
        return f"{text}\n{PERMISSION_HINT}"
    return text


@contextmanager
def open_board(port: str, baud: int) -> Iterator[tyrn_client.TYRNClient]:
    """A started client on the port, stopped again on leaving the block.

    Raises CommandError with the library's message when the port cannot be opened.
    """
    try:
        client = tyrn_client.TYRNClient(port, baud_rate=baud)
    except OSError as error:
        raise CommandError(describe_open_failure(port, error)) from None
    with client:
        yield client
