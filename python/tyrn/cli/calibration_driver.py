"""What every calibration command does around its flow: print what the flow says, turn stop
signals into the flow's stop, and take the flow's steps to the end; the command collects."""

from __future__ import annotations

import argparse
import sys
from abc import ABC, abstractmethod
from collections.abc import Callable
from typing import IO, Any

import tyrn_client

from ..calibration import CalibrationFlow, Outcome, Step, result
from ..signals import StopSignals, exit_status, signal_name
from .common import EXIT_FAILURE, CommandError, open_board


class FlowDriver(ABC):
    """Drives `flow` from the terminal: it asks for stop signals after each exchange with the
    board (which the library bounds by the time-out), and `collect` wakes at once on one."""

    flow: CalibrationFlow[Any]

    def __init__(self, client: tyrn_client.TYRNClient, signals: StopSignals, out: IO[str]) -> None:
        self.client = client
        self.signals = signals
        self.out = out

    def say(self, *lines: str) -> None:
        try:
            for line in lines:
                self.out.write(line + "\n")
            self.out.flush()
        except OSError:
            pass  # a hung-up terminal or a closed pipe must not keep the calibration from going back

    def stop_reason(self) -> str | None:
        stop = self.signals.wait_for(0)
        return None if stop is None else f"Stopped by {signal_name(stop)}."

    @abstractmethod
    def run(self) -> int:
        """Takes the flow to its end; the exit status."""

    @abstractmethod
    def collect(self) -> None:
        """Hands the flow its readings until the collection is over, then ends it."""

    def drive(self) -> int | None:
        """Takes the flow to its end; None when it applied its fit, else the exit status."""
        flow = self.flow
        flow.advance(self.client)  # a link that fails here fails the command: nothing was changed
        if flow.kept is None:
            assert flow.reason is not None
            raise CommandError(flow.reason)
        while flow.step is not Step.DONE:
            if flow.step is Step.COLLECT:
                self.collect()
            else:
                flow.advance(self.client)
        if flow.outcome is Outcome.APPLIED:
            return None
        received = self.signals.received
        return exit_status(received) if flow.stopped and received is not None else EXIT_FAILURE


def run_on_board(
    args: argparse.Namespace, make: Callable[[tyrn_client.TYRNClient, StopSignals, IO[str]], FlowDriver]
) -> int:
    """Runs the driver `make` gives on the board of `args`. With --json, what the driver says
    goes to standard error and only its result, as JSON, to standard output."""
    out = sys.stderr if args.json else sys.stdout
    # Stop signals are only noted from here on: the flow decides where it stops, so it
    # never leaves the board without the calibration it had.
    with StopSignals() as signals, open_board(args.port, args.baud) as client:
        driver = make(client, signals, out)
        status = driver.run()
    if args.json:
        print(result.of_flow(driver.flow).json_text())
    return status
