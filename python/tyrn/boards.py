"""What every driver says about a board in the same words."""

from __future__ import annotations

import time
from collections.abc import Callable, Sequence

import tyrn_client

# How often a long-running command asks the board who it is, and how long it waits for the
# answer (meanwhile packets wait in the client's queue).
IDENTITY_SECONDS = 5.0
IDENTITY_TIMEOUT_SECONDS = 1.0


def device_id(value: int) -> str:
    """A board's device id as every command, page and recording writes it."""
    return f"0x{value:016X}"


def protocol_name(protocol: tyrn_client.DeviceProtocol) -> str:
    """USB, UART, I2C or SPI."""
    return repr(protocol).rpartition(".")[2]


class SameBoard:
    """Tells when the board that answers is no longer the one the command began with.

    `ask` returns the device id the board gives now (None when it does not answer). It is
    asked every `every` seconds, and at once when the board's clock goes back, as the clock
    of a board that was swapped or restarted does: then the packets before the jump are kept.
    """

    def __init__(
        self,
        ask: Callable[[], int | None],
        device_id: int,
        *,
        what: str = "the recording",
        every: float = IDENTITY_SECONDS,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.ask = ask
        self.device_id = device_id
        self.what = what  # what began with the board, as the message names it
        self.every = every
        self.clock = clock
        self.asked = clock()
        self.last_stamp: float | None = None

    def check(self, packets: Sequence[tyrn_client.TYRNDataPacket]) -> tuple[int, str | None]:
        """How many of the batch's packets come from the first board, and why the command
        must end (None while the board is the same)."""
        jump: int | None = None
        for index, packet in enumerate(packets):
            if self.last_stamp is not None and packet.timestamp_seconds < self.last_stamp and jump is None:
                jump = index
            self.last_stamp = packet.timestamp_seconds
        if jump is None and self.clock() - self.asked < self.every:
            return len(packets), None
        self.asked = self.clock()
        now = self.ask()
        if now is None or now == self.device_id:
            return len(packets), None
        # Without a jump nothing tells when the board changed: the whole batch is left out.
        now_text, then_text = device_id(now), device_id(self.device_id)
        return (jump or 0), f"the board now answers as {now_text}, not {then_text} as when {self.what} began"
