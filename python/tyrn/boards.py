"""What every driver says about a board in the same words."""

from __future__ import annotations

import tyrn_client


def device_id(value: int) -> str:
    """A board's device id as every command, page and recording writes it."""
    return f"0x{value:016X}"


def protocol_name(protocol: tyrn_client.DeviceProtocol) -> str:
    """USB, UART, I2C or SPI."""
    return repr(protocol).rpartition(".")[2]
