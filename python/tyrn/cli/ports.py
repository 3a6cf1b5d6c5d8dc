"""`tyrn ports`: the serial ports of this machine and what sysfs tells about each."""

from __future__ import annotations

import argparse
import json
import re
from dataclasses import dataclass, field
from pathlib import Path

from .common import EXIT_OK

PATTERNS = ("ttyACM*", "ttyUSB*", "ttyAMA*", "ttyS*")
USB_ATTRIBUTES = ("idVendor", "idProduct", "manufacturer", "product", "serial")
JSON_USB_KEYS = {
    "vendor_id": "idVendor",
    "product_id": "idProduct",
    "manufacturer": "manufacturer",
    "product": "product",
    "serial_number": "serial",
}
# The kernel's serial core puts its own "port" and "ctrl" devices between a UART and its
# real parent; their drivers say nothing about the hardware.
SERIAL_CORE_BUS = "serial-base"
MAX_ANCESTORS = 16


@dataclass
class PortInfo:
    name: str  # e.g. ttyACM0; the port is /dev/<name>
    driver: str | None = None
    usb: dict[str, str] = field(default_factory=dict)  # the USB device's attributes found
    links: list[str] = field(default_factory=list)  # /dev/serial/by-id/... names of the port

    @property
    def device(self) -> str:
        return f"/dev/{self.name}"

    def description(self) -> str:
        parts = []
        if "idVendor" in self.usb or "idProduct" in self.usb:
            parts.append(f"USB {self.usb.get('idVendor', '?')}:{self.usb.get('idProduct', '?')}")
        parts += [self.usb[key] for key in ("manufacturer", "product") if key in self.usb]
        if "serial" in self.usb:
            parts.append(f"serial {self.usb['serial']}")
        if self.driver:
            parts.append(f"driver {self.driver}")
        return ", ".join(parts) if parts else "no device information"

    def as_json(self) -> dict[str, object]:
        """The port's facts under fixed keys; null for what sysfs does not tell."""
        return {
            "device": self.device,
            "by_id": self.links,
            "driver": self.driver,
            **{key: self.usb.get(attribute) for key, attribute in JSON_USB_KEYS.items()},
        }

    def matches(self, text: str) -> bool:
        """Whether `text` is part of the port's paths, USB ids, maker, product or serial number
        (ignoring case)."""
        needle = text.casefold()
        haystack = [self.device, *self.links, *self.usb.values()]
        return any(needle in value.casefold() for value in haystack)


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "ports",
        help="list the serial ports of this machine",
        description="Lists /dev/ttyACM*, ttyUSB*, ttyAMA*, the ttyS* that have a UART behind "
        "them, and the /dev/serial/by-id names, with the USB vendor, product and serial number "
        "that sysfs reports.",
    )
    parser.add_argument(
        "--match",
        metavar="TEXT",
        help="only the ports whose path, USB vendor or product (id or name), maker or serial "
        "number contains TEXT, ignoring case",
    )
    parser.add_argument(
        "--json",
        action="store_true",
        help="print a JSON list with one object per port: device, by_id, driver, vendor_id, "
        "product_id, manufacturer, product, serial_number (null when unknown)",
    )
    parser.add_argument(
        "--root",
        type=Path,
        default=Path("/"),
        metavar="DIR",
        help="look for dev/ and sys/ under DIR instead of / (for testing)",
    )
    parser.set_defaults(run=run)


def _natural_key(name: str) -> tuple[str, int]:
    match = re.fullmatch(r"(\D*)(\d*)", name)
    if match is None:
        return name, -1
    return match.group(1), int(match.group(2)) if match.group(2) else -1


def _read(path: Path) -> str | None:
    try:
        return path.read_text(errors="replace").strip()
    except OSError:
        return None


def _has_uart(root: Path, name: str) -> bool:
    """Whether a ttyS port is backed by hardware: the kernel makes ttyS0..3 in any case."""
    tty = root / "sys/class/tty" / name
    if not (tty / "device").exists():
        return False
    kind = _read(tty / "type")
    return kind is None or kind != "0"  # type 0 is "no UART found"


def _describe(root: Path, info: PortInfo) -> None:
    """Fills in the driver and the USB attributes by walking up from the tty's device."""
    link = root / "sys/class/tty" / info.name / "device"
    if not link.exists():
        return
    sys_root = (root / "sys").resolve()
    device = link.resolve()
    for _ in range(MAX_ANCESTORS):
        if device == sys_root or sys_root not in device.parents:
            break
        driver = device / "driver"
        if info.driver is None and driver.exists():
            target = driver.resolve()
            if target.parent.parent.name != SERIAL_CORE_BUS:
                info.driver = target.name
        if (device / "idVendor").is_file():
            for attribute in USB_ATTRIBUTES:
                value = _read(device / attribute)
                if value:
                    info.usb[attribute] = value
            break
        device = device.parent


def list_ports(root: Path = Path("/")) -> list[PortInfo]:
    """The machine's serial ports, in natural order (ttyACM2 before ttyACM10)."""
    dev = root / "dev"
    names: set[str] = set()
    for pattern in PATTERNS:
        for path in dev.glob(pattern):
            if not pattern.startswith("ttyS") or _has_uart(root, path.name):
                names.add(path.name)
    links: dict[str, list[str]] = {}
    by_id = dev / "serial/by-id"
    if by_id.is_dir():
        for link in sorted(by_id.iterdir()):
            target = link.resolve()
            if target.parent == dev.resolve() and target.exists():
                links.setdefault(target.name, []).append(f"/dev/serial/by-id/{link.name}")
                names.add(target.name)
    ports = []
    for name in sorted(names, key=_natural_key):
        info = PortInfo(name, links=links.get(name, []))
        _describe(root, info)
        ports.append(info)
    return ports


def run(args: argparse.Namespace) -> int:
    ports = list_ports(args.root)
    if args.match is not None:
        ports = [port for port in ports if port.matches(args.match)]
    if args.json:
        print(json.dumps([port.as_json() for port in ports], indent=2))
        return EXIT_OK
    if not ports:
        print("No serial ports found." if args.match is None else f"No serial port matches '{args.match}'.")
        return EXIT_OK
    for port in ports:
        print(f"{port.device}: {port.description()}")
        for link in port.links:
            print(f"    {link}")
    return EXIT_OK
