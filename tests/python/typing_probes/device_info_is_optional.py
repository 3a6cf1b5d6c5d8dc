"""A type checker must refuse this file: get_device_info() gives a DeviceInfo or None."""

from tyrn_client import TYRNClient


def device_id(client: TYRNClient) -> int:
    info: int = client.get_device_info()
    return info
