"""Whether this interpreter can run the bridge: foxglove-sdk has builds for CPython with the
GIL only, and comes with the bridge extra."""

from __future__ import annotations

import sysconfig
from collections.abc import Callable

from ..extras import MissingExtra, require

EXTRA = "bridge"
PURPOSE = "tyrn bridge"
MODULES = ("foxglove", "foxglove_schemas_protobuf.FrameTransform_pb2")


def gil_disabled() -> bool:
    return bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def unsupported(free_threaded: Callable[[], bool] = gil_disabled, find: Callable[..., object] = require) -> str | None:
    """The one line that says what the bridge needs and this interpreter lacks; None when it
    has everything."""
    if free_threaded():
        return (
            f"{PURPOSE} needs a CPython build with the GIL (foxglove-sdk has none for the "
            "free-threaded one): run it with python3, not python3.13t"
        )
    try:
        for module in MODULES:
            find(module, EXTRA, PURPOSE)
    except MissingExtra as missing:
        return str(missing)
    return None
