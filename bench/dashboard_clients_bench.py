#!/usr/bin/env python3
"""What clients that never read cost `tyrn dashboard`: its memory with them and after they left.

`tyrn dashboard --sim` runs for --warmup seconds (so the page's backlog of the recent past
fills), then --clients WebSocket clients connect over loopback, read only the handshake's
answer and never anything after it, and stay for --hold seconds; then they all close. The
server's resident set (VmRSS from /proc) is read before, while they stay, and --settle
seconds after they left; the clients' answers are counted (101 taken, 503 over the cap).

    python bench/dashboard_clients_bench.py [--clients 500] [--warmup 35] [--hold 20] [--settle 5]
"""

from __future__ import annotations

import argparse
import base64
import os
import select
import socket
import subprocess
import sys
import time
from collections import Counter
from urllib.parse import urlsplit


def resident_mb(pid: int) -> float:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def connect(host: str, port: int) -> tuple[socket.socket, str]:
    """A WebSocket client that reads the handshake's status line and nothing more."""
    sock = socket.create_connection((host, port), timeout=10)
    # A small receive buffer: what the server sends stays on its side, as with a stalled page.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(
        (
            f"GET /ws HTTP/1.1\r\nHost: {host}:{port}\r\nOrigin: http://{host}:{port}\r\n"
            f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n"
        ).encode()
    )
    status = sock.recv(12).decode(errors="replace").split(" ")[-1]
    return sock, status


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=500)
    parser.add_argument("--warmup", type=float, default=35.0)
    parser.add_argument("--hold", type=float, default=20.0)
    parser.add_argument("--settle", type=float, default=5.0)
    args = parser.parse_args()

    server = subprocess.Popen(
        [sys.executable, "-m", "tyrn", "dashboard", "--sim", "--profile", "tumble", "--http-port", "0"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert server.stdout is not None
    try:
        ready, _, _ = select.select([server.stdout], [], [], 60)
        url = server.stdout.readline().strip() if ready else ""
        if not url.startswith("http://"):
            raise SystemExit(f"the dashboard did not start: {server.stderr.read() if server.stderr else ''}")
        where = urlsplit(url)
        host, port = where.hostname or "127.0.0.1", where.port or 80
        time.sleep(args.warmup)
        before = resident_mb(server.pid)
        clients = [connect(host, port) for _ in range(args.clients)]
        answers = Counter(status for _, status in clients)
        time.sleep(args.hold)
        held = resident_mb(server.pid)
        for sock, _ in clients:
            sock.close()
        time.sleep(args.settle)
        after = resident_mb(server.pid)
    finally:
        server.send_signal(2)
        server.communicate(timeout=30)
    print(f"clients: {args.clients} ({', '.join(f'{n} answered {s}' for s, n in sorted(answers.items()))})")
    print(f"server resident set: {before:.1f} MB before, {held:.1f} MB after {args.hold:g} s with them, "
          f"{after:.1f} MB {args.settle:g} s after they left")
    return 0


if __name__ == "__main__":
    sys.exit(main())
