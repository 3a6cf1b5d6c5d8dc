"""Which addresses a server listens on, and what to tell the user who serves beyond this machine."""

from __future__ import annotations

import ipaddress


def ip_of(text: str) -> ipaddress.IPv4Address | ipaddress.IPv6Address | None:
    """The address written in text (bracketed or not, IPv4 in IPv6 unwrapped), or None."""
    try:
        address = ipaddress.ip_address(text.strip("[]").split("%", 1)[0])
    except ValueError:
        return None
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
        return address.ipv4_mapped
    return address


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    address = ip_of(host)
    return address is not None and address.is_loopback


def listening_warning(host: str, server: str, reach: str) -> str | None:
    """The warning for `server` (e.g. "the dashboard") listening on `host`, saying what anyone
    who reaches it can do (`reach`); None on loopback."""
    if is_loopback(host):
        return None
    return f"Warning: {server} listens on {host}: anyone who can reach this address can {reach}."


def shown_host(host: str) -> str:
    """The host as a URL names it: bracketed when IPv6, and 127.0.0.1 for the any-address
    (0.0.0.0 and :: are no address to connect to, and this machine answers on 127.0.0.1 too)."""
    if host in ("0.0.0.0", "::", ""):
        return "127.0.0.1"
    return f"[{host}]" if ":" in host else host
