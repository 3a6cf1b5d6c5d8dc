"""Tools for the TYRN board, built on the `tyrn_client` extension module.

`packets(client)` and `async_packets(client)` iterate over a client's telemetry without
ever holding up the interpreter (see `tyrn.telemetry`).

Modules:
    telemetry   the iterators over telemetry that never stall the interpreter
    sim         starts the simulated board `tyrn-sim` and reads its status reports
    logfile     writes and reads recorded-log files for mock replay
    calibration the safe calibration flow that `tyrn calibrate` and the dashboard drive
    fieldcheck  judges a magnetometer calibration from the readings it was fitted to
    boards      the names of a board's settings, as every command and page shows them
    cli         the `tyrn` command and its subcommands (`python -m tyrn` runs it)
"""

from .telemetry import async_packets, packets

__all__ = ["async_packets", "packets"]
