"""How a long-running command ends when it does not finish its work: a stop signal, or a
board that went away. Each says so in one line and exits with a status of its own."""

from __future__ import annotations

import signal
from typing import IO

from ..signals import exit_status, signal_name
from .common import CommandError


def say(line: str, out: IO[str]) -> None:
    """Prints a command's last lines; a terminal that hung up (SIGHUP) takes no more output,
    which must not turn a clean stop into a failure: the exit status still tells."""
    try:
        print(line, file=out, flush=True)
    except OSError:
        pass


def stopped(stop: signal.Signals | None, out: IO[str], what: str = "") -> int | None:
    """For a command cut short by `stop`: says so on `out` and returns its exit status
    (128 + the signal's number); None when no signal came."""
    if stop is None:
        return None
    say(f"Stopped by {signal_name(stop)}{what}.", out)
    return exit_status(stop)


def board_lost(port: str, error: OSError) -> CommandError:
    """The failure of a command whose board went away (unplugged, its port closed) or whose
    link failed; it exits with status 1 like every other failure of the board."""
    return CommandError(f"lost the board on {port}: {error}")
