#!/usr/bin/env python3
"""Writes recorded-log files for tests and benchmarks of the mock replay.

The generator lives in the tyrn_cli package (tyrn_cli.logfile); this script runs it from the
installed package, or from the source tree when the package is not installed.
"""

from __future__ import annotations

import sys
from pathlib import Path

try:
    import tyrn_cli.logfile as _logfile
except ImportError:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
    import tyrn_cli.logfile as _logfile

HEADER_SIZE = _logfile.HEADER_SIZE
TICKS_PER_SECOND = _logfile.TICKS_PER_SECOND
BODY_SIZES = _logfile.BODY_SIZES
write_log = _logfile.write_log
read_records = _logfile.read_records
scan_log = _logfile.scan_log
main = _logfile.main

if __name__ == "__main__":
    sys.exit(main())
