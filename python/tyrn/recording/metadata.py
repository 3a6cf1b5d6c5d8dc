"""What a recording says about the board it came from and about itself, as MCAP metadata."""

from __future__ import annotations

import datetime
import json

import tyrn_client

from ..boards import device_id, protocol_name
from . import schema


def device_metadata(
    client: tyrn_client.TYRNClient, port: str, timeout: float, *, recorder: str = "tyrn record"
) -> dict[str, dict[str, str]]:
    """What the board says about itself, and about this recording, as MCAP metadata."""
    metadata: dict[str, dict[str, str]] = {
        schema.RECORDER: {
            "recorder": recorder,
            "version": tyrn_client.__version__,
            "port": port,
            "started_utc": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds"),
            "log_time": "nanoseconds since the Unix epoch at which the host received the packet",
        }
    }
    info = client.get_device_info(timeout_seconds=timeout)
    if info is not None:
        metadata[schema.DEVICE_INFO] = {"id": device_id(info.id), "firmware_version": info.firmware_version}
    config = client.get_device_config(timeout_seconds=timeout)
    if config is not None:
        metadata[schema.DEVICE_CONFIG] = {
            "name": config.name,
            "frequency": str(config.frequency),
            "protocol": protocol_name(config.protocol),
        }
    calibration = client.get_calibration(timeout_seconds=timeout)
    if calibration is not None:
        metadata[schema.CALIBRATION] = {
            name: json.dumps(getattr(calibration, name))
            for name in schema.CALIBRATION_VALUES
        }
    return metadata
