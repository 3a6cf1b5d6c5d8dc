"""Who may talk to the dashboard.

- A per-run token goes out inside the page's HTML. Commands (calibrate, record) must carry
  it in the `X-Tyrn-Token` header: another site's page can neither read our HTML nor set
  that header on a request to us without our consent, so it cannot command the board.
- The WebSocket and the commands accept only our own origin: a browser always names the
  page's origin, and another site's page names its own.
- Bound to a loopback address, the server answers only requests addressed to a loopback
  name with its own port. A site that points its name at 127.0.0.1 (DNS rebinding) would
  otherwise be our own origin in the browser's eyes and could read the token.
- Bound to any other address, whoever can reach the port can use the page and so command
  the board: the command line says so when it starts.
"""

from __future__ import annotations

import hmac
import ipaddress
import secrets

TOKEN_HEADER = "X-Tyrn-Token"
LOOPBACK_NAMES = ("localhost", "127.0.0.1", "[::1]")


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


class Guard:
    def __init__(self, bind_host: str, token: str | None = None) -> None:
        self.token = token if token is not None else secrets.token_urlsafe(32)
        self.loopback_only = is_loopback(bind_host)
        self.port = 0  # the port the server listens on, once bound

    def host_allowed(self, host_header: str | None) -> bool:
        """Whether a request's Host header names this server (always, off loopback)."""
        if not self.loopback_only:
            return True
        if not host_header:
            return False
        name, _, port = host_header.lower().rpartition(":")
        if name.startswith("[") != name.endswith("]"):  # an IPv6 address without a port
            return False
        return port == str(self.port) and (name in LOOPBACK_NAMES or is_loopback(name))

    def origin_allowed(self, origin: str | None, host_header: str | None) -> bool:
        """Whether the browser says the request comes from a page of ours."""
        return bool(origin and host_header) and origin == f"http://{host_header}"

    def token_valid(self, given: str | None) -> bool:
        return given is not None and hmac.compare_digest(given.encode(), self.token.encode())
