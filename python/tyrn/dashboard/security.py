"""Who may talk to the dashboard.

- A per-run token goes out inside the page's HTML. Commands (calibrate, record) must carry
  it in the `X-Tyrn-Token` header: another site's page can neither read our HTML nor set
  that header on a request to us without our consent, so it cannot command the board.
- The WebSocket and the commands accept only our own origin: a browser always names the
  page's origin, and another site's page names its own.
- The server answers only requests addressed to it by a name it knows, with its own port:
  the address the request came in on, a loopback name when it came in on loopback, this
  machine's host names when it serves beyond loopback, and the origins given with
  `--allow-origin`. A site that points its own name at our address (DNS rebinding) would
  otherwise be our own origin in the browser's eyes and could read the token.
- Bound beyond loopback, whoever can reach the port can use the page and so command the
  board: the command line says so when it starts.
"""

from __future__ import annotations

import hmac
import secrets
import socket
from collections.abc import Iterable
from urllib.parse import urlsplit

from ..hosts import ip_of, is_loopback

TOKEN_HEADER = "X-Tyrn-Token"
LOOPBACK_NAMES = ("localhost",)


def origin_of(text: str) -> str:
    """An `--allow-origin` value as browsers write an origin: scheme://host[:port], lower case.

    Raises ValueError for anything else (a path, a query, another scheme).
    """
    parts = urlsplit(text.strip())
    if parts.scheme not in ("http", "https") or not parts.hostname or parts.path not in ("", "/"):
        raise ValueError(f"an origin is http://NAME or http://NAME:PORT, got '{text}'")
    if parts.query or parts.fragment or parts.username or parts.password:
        raise ValueError(f"an origin is http://NAME or http://NAME:PORT, got '{text}'")
    try:
        port = parts.port
    except ValueError:
        raise ValueError(f"an origin's port is a number from 0 to 65535, got '{text}'") from None
    return f"{parts.scheme}://{parts.netloc.lower()}" if port is not None else f"{parts.scheme}://{parts.hostname}"


def machine_names() -> set[str]:
    names = {socket.gethostname(), socket.getfqdn()}
    return {name.lower() for name in names if name}


def split_host(host_header: str) -> tuple[str, str] | None:
    """(name, port) of a Host header that carries a port, or None."""
    name, colon, port = host_header.lower().rpartition(":")
    if not colon or not port.isdigit() or name.startswith("[") != name.endswith("]"):
        return None  # no port, or an IPv6 address without one
    return name, port


class Guard:
    def __init__(
        self,
        bind_host: str,
        token: str | None = None,
        allowed_origins: Iterable[str] = (),
        names: set[str] | None = None,
    ) -> None:
        self.token = token if token is not None else secrets.token_urlsafe(32)
        self.loopback_only = is_loopback(bind_host)
        self.origins = {origin_of(origin) for origin in allowed_origins}
        # The Host headers the allowed origins' pages send.
        self._origin_hosts = {urlsplit(origin).netloc for origin in self.origins}
        self._names = set() if self.loopback_only else (machine_names() if names is None else names)
        self.port = 0  # the port the server listens on, once bound

    def host_allowed(self, host_header: str | None, local_address: str | None = None) -> bool:
        """Whether a request's Host header names this server.

        local_address: the address the request came in on.
        """
        if not host_header:
            return False
        if host_header.lower() in self._origin_hosts:
            return True
        split = split_host(host_header)
        if split is None or split[1] != str(self.port):
            return False
        name = split[0]
        address = ip_of(name)
        if address is not None:
            # An address cannot be rebound: it names us if it is the one the request came in on.
            arrived = None if local_address is None else ip_of(local_address)
            return address.is_loopback if arrived is None else address == arrived or address.is_loopback
        if name in LOOPBACK_NAMES:
            arrived = None if local_address is None else ip_of(local_address)
            return arrived is None or arrived.is_loopback
        return name in self._names

    def origin_allowed(self, origin: str | None, host_header: str | None) -> bool:
        """Whether the browser says the request comes from a page of ours."""
        if not origin:
            return False
        return origin.lower() in self.origins or (bool(host_header) and origin == f"http://{host_header}")

    def token_valid(self, given: str | None) -> bool:
        if given is None:
            return False
        try:
            given_bytes = given.encode()
        except UnicodeEncodeError:  # a header that was not UTF-8
            return False
        return hmac.compare_digest(given_bytes, self.token.encode())
