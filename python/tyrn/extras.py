"""The optional parts of the package, and the one message that names the extra to install.

    pip install ".[record]"       mcap: writes and reads recordings
    pip install ".[analysis]"     the above, and numpy, pandas, pyarrow, matplotlib
    pip install ".[noise]"        allantools, numpy, matplotlib and mcap: tyrn noise
    pip install ".[bridge]"       foxglove-sdk: tyrn bridge (CPython with the GIL only)

The message gives the install command that matches how this package was installed: from a
checkout its folder, from a package index the package's name.
"""

from __future__ import annotations

import importlib
import importlib.metadata
import json
import os
import shlex
import urllib.parse
import urllib.request
from collections.abc import Callable
from types import ModuleType

PACKAGE = "tyrn_client"


def _direct_url() -> str | None:
    """What pip recorded of where the package came from (None: a package index, or unknown)."""
    try:
        return importlib.metadata.distribution(PACKAGE).read_text("direct_url.json")
    except importlib.metadata.PackageNotFoundError:
        return ""  # not installed at all: run from a source tree


def install_command(extra: str, direct_url: Callable[[], str | None] = _direct_url) -> str:
    """The pip command that adds `extra` to this installation."""
    by_name = f"pip install {shlex.quote(f'{PACKAGE}[{extra}]')}"
    recorded = direct_url()
    if recorded == "":
        return f"{by_name} (from a checkout: pip install '.[{extra}]')"
    try:
        where = json.loads(recorded) if recorded else {}
    except ValueError:
        where = {}
    url = where.get("url", "") if isinstance(where, dict) else ""
    if not isinstance(url, str) or not url.startswith("file:") or "dir_info" not in where:
        return by_name
    folder = urllib.request.url2pathname(urllib.parse.urlparse(url).path)
    if os.path.abspath(folder) == os.path.abspath(os.curdir):
        folder = "."
    dir_info = where["dir_info"]
    editable = "-e " if isinstance(dir_info, dict) and dir_info.get("editable") else ""
    return f"pip install {editable}{shlex.quote(f'{folder}[{extra}]')}"


class MissingExtra(ImportError):
    """A module of an optional extra is not installed; the message says how to get it."""

    def __init__(self, module: str, extra: str, purpose: str) -> None:
        super().__init__(f"{purpose} needs {module}, which is not installed: {install_command(extra)}")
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
