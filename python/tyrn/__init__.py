"""Tools for the TYRN board, built on the `tyrn_client` extension module.

Modules:
    sim         starts the simulated board `tyrn-sim` and reads its status reports
    logfile     writes and reads recorded-log files for mock replay
    fieldcheck  judges a magnetometer calibration from the readings it was fitted to
    cli         the `tyrn` command and its subcommands (`python -m tyrn` runs it)
"""
