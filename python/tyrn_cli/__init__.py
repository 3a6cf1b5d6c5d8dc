"""Command-line tools for the TYRN board, built on the `tyrn_client` extension module.

Modules:
    sim       starts the simulated board `tyrn-sim` and reads its status reports
    logfile   writes and reads recorded-log files for mock replay
    __main__  the `tyrn` command and its subcommands
"""
