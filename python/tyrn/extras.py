"""The optional parts of the package, and the one message that names the extra to install.

    pip install "tyrn_client[record]"     mcap: writes and reads recordings
    pip install "tyrn_client[analysis]"   the above, and numpy, pandas, pyarrow, matplotlib
"""

from __future__ import annotations

import importlib
from types import ModuleType

PACKAGE = "tyrn_client"


class MissingExtra(ImportError):
    """A module of an optional extra is not installed; the message says how to get it."""

    def __init__(self, module: str, extra: str, purpose: str) -> None:
        super().__init__(f"{purpose} needs {module}, which is not installed: pip install '{PACKAGE}[{extra}]'")
        self.module = module
        self.extra = extra


def require(module: str, extra: str, purpose: str) -> ModuleType:
    """Imports `module`, or raises MissingExtra naming `extra` and what it was needed for."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        # A module that is there but fails inside its own imports is reported as it is.
        if error.name is not None and error.name != module and not module.startswith(error.name + "."):
            raise
        raise MissingExtra(module.partition(".")[0], extra, purpose) from None
