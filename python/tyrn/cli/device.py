"""`tyrn info` and `tyrn config`: what the board is and how it is set up."""

from __future__ import annotations

import argparse

import tyrn_client

from .common import EXIT_OK, CommandError, add_port_options, open_board, positive_int
from ..boards import device_id, protocol_name

PROTOCOLS = ("USB", "UART", "I2C", "SPI")
NAME_BYTES = 32  # the board keeps this many bytes of its name
# The wire holds up to 65535, but a telemetry frame is 86 bytes: at the default 2,000,000 baud
# (200,000 bytes a second) the link carries at most about 2,300 of them a second. Up to 1000 Hz
# leaves more than half of it for commands and log replay.
MIN_FREQUENCY_HZ = 1
MAX_FREQUENCY_HZ = 1000


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    info = subparsers.add_parser(
        "info",
        help="show the board's identity and configuration",
        description="Shows the board's id, firmware version, name, telemetry rate and protocol.",
    )
    add_port_options(info)
    info.set_defaults(run=run_info)

    config = subparsers.add_parser(
        "config",
        help="show or change the board's configuration",
        description="Without options shows the configuration; with options changes the given "
        "settings, keeps the others, and shows the result.",
    )
    add_port_options(config)
    config.add_argument(
        "--name", type=board_name, help=f"device name, at most {NAME_BYTES} bytes of UTF-8 (no NUL)"
    )
    config.add_argument(
        "--frequency",
        type=frequency,
        metavar="HZ",
        help=f"telemetry rate in Hz, {MIN_FREQUENCY_HZ} to {MAX_FREQUENCY_HZ}",
    )
    config.add_argument(
        "--protocol", type=str.upper, choices=PROTOCOLS, help="link protocol the board uses"
    )
    config.set_defaults(run=run_config)


def board_name(text: str) -> str:
    """argparse type: a name that fits the board without being cut."""
    if len(text.encode()) > NAME_BYTES:
        raise argparse.ArgumentTypeError(f"is longer than {NAME_BYTES} bytes: '{text}'")
    if "\0" in text:
        # The board's name ends at its first zero byte: the rest would be lost.
        raise argparse.ArgumentTypeError("must not contain a NUL character")
    return text


def frequency(text: str) -> int:
    """argparse type: a telemetry rate the board can send over its link (see MAX_FREQUENCY_HZ)."""
    value = positive_int(text)
    if value > MAX_FREQUENCY_HZ:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_FREQUENCY_HZ}, got '{text}'")
    return value


def fetch_config(client: tyrn_client.TYRNClient, timeout: float) -> tyrn_client.DeviceConfig:
    config = client.get_device_config(timeout_seconds=timeout)
    if config is None:
        raise CommandError(f"the board did not send its configuration within {timeout:g} s")
    return config


def config_lines(config: tyrn_client.DeviceConfig) -> list[str]:
    return [
        f"Name:       {config.name}",
        f"Frequency:  {config.frequency} Hz",
        f"Protocol:   {protocol_name(config.protocol)}",
    ]


def run_info(args: argparse.Namespace) -> int:
    with open_board(args.port, args.baud) as client:
        info = client.get_device_info(timeout_seconds=args.timeout)
        if info is None:
            raise CommandError(f"the board did not identify itself within {args.timeout:g} s")
        config = fetch_config(client, args.timeout)
    print(f"Port:       {args.port}")
    print(f"Device id:  {device_id(info.id)}")
    print(f"Firmware:   {info.firmware_version}")
    print("\n".join(config_lines(config)))
    return EXIT_OK


def run_config(args: argparse.Namespace) -> int:
    with open_board(args.port, args.baud) as client:
        config = fetch_config(client, args.timeout)
        if (args.name, args.frequency, args.protocol) != (None, None, None):
            name = config.name if args.name is None else args.name
            rate = config.frequency if args.frequency is None else args.frequency
            protocol = (
                config.protocol
                if args.protocol is None
                else getattr(tyrn_client.DeviceProtocol, args.protocol)
            )
            if not client.set_device_config(name, rate, protocol, timeout_seconds=args.timeout):
                raise CommandError(
                    f"the board refused the configuration or did not answer within {args.timeout:g} s"
                )
            config = fetch_config(client, args.timeout)
    print(f"Port:       {args.port}")
    print("\n".join(config_lines(config)))
    return EXIT_OK
