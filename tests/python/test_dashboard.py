"""`tyrn dashboard` without a browser: thinning, link health, the pages' queues, the server's
guards, the board thread against tyrn-sim, and the command line.

Needs the dashboard extra (aiohttp, uplot-python); the tests skip without it.
"""

from __future__ import annotations

import asyncio
import errno
import gc
import json
import math
import re
import select
import signal
import subprocess
import sys
import threading
import time
import types
import urllib.request
from collections.abc import AsyncIterator, Mapping
from contextlib import asynccontextmanager
from pathlib import Path
from typing import Any

import pytest

pytest.importorskip("aiohttp", reason="the dashboard extra is not installed")
pytest.importorskip("uplot", reason="the dashboard extra is not installed")

import aiohttp  # noqa: E402
from aiohttp import web  # noqa: E402

import tyrn_client  # noqa: E402
from tyrn import fields  # noqa: E402
from tyrn.extras import install_command  # noqa: E402
from tyrn.dashboard import telemetry  # noqa: E402
from tyrn.dashboard.app import Dashboard, Settings  # noqa: E402
from tyrn.dashboard.identity import SameBoard  # noqa: E402
from tyrn.dashboard.board import UNANSWERED_RETRY_SECONDS, BoardThread, LinkStatus, NotConnected  # noqa: E402
from tyrn.dashboard.hub import BACKLOG_PIECE_BYTES, IDLE_FRAME_SECONDS, Hub  # noqa: E402
from tyrn.dashboard.link_health import LinkHealth  # noqa: E402
from tyrn.dashboard.pages import Page  # noqa: E402
from tyrn.dashboard.exhaustion import ExhaustionReports  # noqa: E402
from tyrn.dashboard.recording import file_name  # noqa: E402
from tyrn.dashboard.security import TOKEN_HEADER, Guard, origin_of  # noqa: E402
from tyrn.dashboard.server import CommandRefused, app_runner, build_app  # noqa: E402
from tyrn.recording.reader import read_recording  # noqa: E402
from tyrn.sim import Simulator  # noqa: E402

from conftest import needs_sim, tyrn  # noqa: E402
from test_cli import MISSING_PORT  # noqa: E402


class FakeClock:
    def __init__(self) -> None:
        self.now = 100.0

    def __call__(self) -> float:
        return self.now


def row(t: float, altitude: float = 0.0, field: tuple[float, float, float] = (20.0, 0.0, -40.0)) -> telemetry.Row:
    values = dict.fromkeys(telemetry.FIELDS, 0.0)
    values.update(timestamp_seconds=t, est_position_z_meters=altitude, est_quaternion_w=1.0)
    for axis, value in zip("xyz", field):
        values[f"magnetic_field_{axis}_microteslas"] = value
    return tuple(values[name] for name in telemetry.FIELDS)


# -- thinning ---------------------------------------------------------------------------------


def test_a_row_holds_the_packets_fields_in_order():
    packet = tyrn_client.TYRNDataPacket(1.5, 20, 101325, 0, 0, 1, 0, 0, 0, 10, 20, 30, 42, 3, 1, 0, 0, 0)
    got = dict(zip(telemetry.FIELDS, telemetry.row_of(packet)))
    assert got["timestamp_seconds"] == 1.5 and got["est_position_z_meters"] == 42
    assert got["magnetic_field_y_microteslas"] == 20 and got["est_quaternion_w"] == 1


def thinned(rows: list[telemetry.Row], frame_rows: int = 17) -> list[tuple[list[float], list[float | None]]]:
    """Each window's altitude points after feeding the rows a frame at a time."""
    thinning = telemetry.Thinning()
    sent: list[tuple[list[float], list[float | None]]] = [([], []) for _ in telemetry.WINDOWS]
    for start in range(0, len(rows), frame_rows):
        for (times, values), level in zip(sent, thinning.feed(rows[start : start + frame_rows])):
            if "altitude" in level:
                times.extend(level["altitude"][0])
                values.extend(level["altitude"][1])
    return sent


def test_samples_sparser_than_the_finest_runs_pass_whole_but_the_one_still_gathering():
    times, values = thinned([row(i * 0.05, altitude=i) for i in range(10)], frame_rows=3)[0]
    assert values == [float(i) for i in range(9)]
    assert times == [round(i * 0.05, 4) for i in range(9)]


def test_every_window_keeps_a_spike_and_at_most_two_points_a_run():
    rows = [row(i * 0.001, altitude=math.sin(i / 10)) for i in range(20_000)]  # 20 s at 1,000 Hz
    rows[12_345] = row(12.345, altitude=500.0)  # one-sample spikes
    rows[4_567] = row(4.567, altitude=-7.0)
    for window, (times, values) in zip(telemetry.WINDOWS, thinned(rows)):
        run = window / telemetry.WINDOW_RUNS
        assert 500.0 in values and -7.0 in values, window
        assert times == sorted(times) and len(values) <= 2 * round(20 / run), window
        assert times[-1] < 20 - run + 0.002, window  # the run still gathering is not sent yet


@pytest.mark.parametrize(
    ("samples", "sent"),
    [
        ([(0.0, math.nan), (0.05, math.inf), (0.1, 1.0), (0.15, 2.0)], [None, None, 1.0]),
        ([(i * 0.001, math.nan) for i in range(100)] + [(1.0, 0.0)], [None] * 3),
        # A run's extremes come from its finite values, even ones too large to sum.
        ([(i * 0.0005, [math.nan, 1e308, -5.0, 1e308][i % 4]) for i in range(40)] + [(1.0, 0.0)], [1e308, -5.0]),
        # A sample without a usable time is left out, not a failure.
        ([(0.0, 1.0), (math.nan, 9.0), (1e308, 9.0), (math.inf, 9.0), (0.05, 2.0), (0.1, 0.0)], [1.0, 2.0]),
    ],
)
def test_values_that_are_not_finite_become_gaps(samples, sent):
    assert thinned([row(t, altitude=v) for t, v in samples])[0][1] == sent


def test_a_board_clock_that_starts_again_drops_the_run_it_left_unfinished():
    times, _ = thinned([row(t) for t in (5.0, 5.01, 0.0, 0.05, 0.1)], frame_rows=2)[0]
    assert times == [0.0, 0.05]


def test_the_page_offers_the_windows_the_server_thins_for():
    page = (Path(telemetry.__file__).parent / "assets" / "index.html").read_text()
    select = re.search(r'<select id="window">(.*?)</select>', page, re.S)
    assert select is not None
    assert tuple(float(value) for value in re.findall(r'value="([^"]+)"', select[1])) == telemetry.WINDOWS


def test_the_plots_label_and_unit_their_fields_as_the_field_table_does():
    shown = {plot["key"]: plot for plot in telemetry.layout()}
    for plot in telemetry.PLOTS:
        table = [fields.BY_NAME[series.field.name] for series in plot.series]
        assert {field.unit for field in table} == {shown[plot.key]["unit"]}, plot.key
        assert [series["label"] for series in shown[plot.key]["series"]] == [field.short for field in table]
    assert (shown["tilt"]["title"], shown["tilt"]["unit"]) == (fields.BY_NAME["tilt"].label, fields.BY_NAME["tilt"].unit)
    assert shown["magnetic"]["unit"] == fields.BY_NAME["mx"].unit


# -- link health ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "stamps, frequency, gaps, missing, restarts",
    [
        ([i * 0.01 for i in range(50)], 100, 0, 0, 0),
        ([i * 0.01 for i in range(50) if i not in (20, 30, 31)], 100, 2, 3, 0),
        ([i * 0.01 for i in range(50) if i not in (20, 30, 31)], None, 2, 3, 0),  # period from the steps
        ([*(i * 0.01 for i in range(20)), *(i * 0.01 for i in range(20))], 100, 0, 0, 1),
        ([0.0, 0.01, 0.01, math.nan, 0.02, 0.03], 100, 0, 0, 0),  # a repeat and a NaN are neither
    ],
)
def test_gaps_and_restarts_in_the_boards_clock(stamps, frequency, gaps, missing, restarts):
    health = LinkHealth(FakeClock())
    health.frequency = frequency
    for start in range(0, len(stamps), 7):  # in batches, as packets arrive
        health.feed(stamps[start : start + 7])
    report = health.report()
    assert (report["gaps"], report["missing"], report["restarts"]) == (gaps, missing, restarts)
    assert report["packets"] == len(stamps)


def test_rate_counts_the_last_second_and_silence_grows_until_a_packet():
    clock = FakeClock()
    health = LinkHealth(clock)
    assert health.report()["silence"] is None and health.rate() == 0
    for step in range(20):  # 10 packets every 0.1 s: 100 a second
        health.feed([step * 0.1 + i * 0.01 for i in range(10)])
        clock.now += 0.1
    assert health.rate() == pytest.approx(100, abs=10)
    clock.now += 2.5
    assert health.rate() == 0
    assert health.silence() == pytest.approx(2.6)


# -- pages and the hub ------------------------------------------------------------------------


def frames_of(hub: Hub, clock: FakeClock, count: int) -> None:
    for i in range(count):
        hub.feed([row(i * 0.01, altitude=i)])
        hub.tick()
        clock.now += 1 / 60


def test_a_page_that_does_not_read_holds_a_bounded_queue_and_does_not_hold_up_the_others():
    async def scenario() -> None:
        clock = FakeClock()
        hub = Hub(clock)
        stuck = asyncio.Event()  # this page's socket takes nothing more until it is set
        received: list[dict[str, Any]] = []
        late: list[dict[str, Any]] = []

        async def never(text: str) -> None:
            await stuck.wait()
            late.append(json.loads(text))

        async def keep(text: str) -> None:
            received.append(json.loads(text))

        slow, fast = Page(never, hub.state, capacity=10), Page(keep, hub.state, capacity=10)
        hub.pages.update((slow, fast))
        pumps = [asyncio.create_task(page.pump()) for page in (slow, fast)]
        for i in range(500):
            frames_of(hub, clock, 1)
            if i == 250:
                hub.set_state(device={"name": "late news"})
            await asyncio.sleep(0)  # the senders' turn
        assert slow.queued() == 10 and slow.dropped >= 480
        assert [frame["seq"] for frame in received] == list(range(1, 501))
        assert fast.dropped == 0
        # Whatever the slow page lost, the next frame it does get carries the latest state.
        stuck.set()
        await asyncio.sleep(0)
        for task in pumps:
            task.cancel()
        assert [frame["seq"] for frame in late] == [1, *range(491, 501)]
        assert late[1]["state"] == {"device": {"name": "late news"}}

    asyncio.run(scenario())


@pytest.mark.parametrize("numpy_installed, events, expected", [
    (True, False, None),  # tyrn dashboard --no-events
    (True, True, {"phase": "pad", "events": [], "note": None}),  # nothing invented on the bench
    (False, True, {"phase": None, "events": [],
                   "note": f"flight detection needs numpy, which is not installed: {install_command('analysis')}"}),
], ids=["off", "at-rest", "without-numpy"])
def test_the_flight_part_of_the_state_is_news_off_or_says_what_it_needs(numpy_installed, events, expected, monkeypatch):
    if not numpy_installed:
        for name in [name for name in sys.modules if name == "tyrn.flight" or name.startswith("tyrn.flight.")]:
            monkeypatch.delitem(sys.modules, name)
        monkeypatch.setitem(sys.modules, "numpy", None)  # makes the import fail
    else:
        pytest.importorskip("numpy")
    clock = FakeClock()
    hub = Hub(clock, flight_events=events)
    assert (hub.flight is not None) == events
    # Some seconds on the bench, and the board's clock starting again.
    for i in [*range(300), *range(100)]:
        hub.feed([row(i * 0.01)])
        hub.tick()
        clock.now += 1 / 60
    assert json.loads(hub.state()[1]).get("flight") == expected


def test_the_state_reaches_a_page_once_and_again_after_each_change():
    clock = FakeClock()
    hub = Hub(clock)
    sent: list[dict[str, Any]] = []
    page = Page(lambda text: _append(sent, text), hub.state)
    hub.pages.add(page)

    async def scenario() -> None:
        pump = asyncio.create_task(page.pump())
        hub.set_state(device={"name": "one"})
        frames_of(hub, clock, 3)
        await asyncio.sleep(0)
        hub.set_state(device={"name": "two"})
        frames_of(hub, clock, 2)
        await asyncio.sleep(0)
        pump.cancel()

    asyncio.run(scenario())
    states = [frame.get("state") for frame in sent]
    assert states == [{"device": {"name": "one"}}, None, None, {"device": {"name": "two"}}, None]


async def _append(sent: list[dict[str, Any]], text: str) -> None:
    sent.append(json.loads(text))


def hub_with_one_page(clock: FakeClock) -> tuple[Hub, list[str]]:
    """A hub, and the frames it offers its one page."""
    hub = Hub(clock)
    offered: list[str] = []

    class Recorder(Page):
        def offer(self, frame: str) -> None:
            offered.append(frame)

    hub.pages.add(Recorder(_never_send, hub.state))
    return hub, offered


def test_ticks_send_at_most_one_frame_per_display_frame_and_an_idle_frame_now_and_then():
    clock = FakeClock()
    hub, offered = hub_with_one_page(clock)
    # Rows are posted on the board thread and wait there for the loop's next tick.
    board = threading.Thread(target=lambda: (hub.post([row(0.0), row(0.05), row(0.1)]), hub.post([row(0.15)])))
    board.start()
    board.join()
    assert not offered and hub.health.packets == 0
    hub.tick()
    assert len(offered) == 1 and len(json.loads(offered[0])["series"][0]["altitude"][0]) == 3
    for _ in range(10):  # nothing arrives: a frame only every IDLE_FRAME_SECONDS
        clock.now += IDLE_FRAME_SECONDS / 4
        hub.tick()
    assert len(offered) == 3
    assert "series" not in json.loads(offered[-1])


def test_a_row_whose_time_is_not_a_number_does_not_stop_the_frames():
    hub, offered = hub_with_one_page(FakeClock())
    hub.feed([row(0.0, altitude=1.0), row(math.nan, altitude=2.0), row(0.05, altitude=3.0)])
    hub.tick()
    assert json.loads(offered[0])["series"][0]["altitude"] == [[0.0], [1.0]]


def test_a_page_that_opens_late_gets_the_last_30_s_of_the_series():
    clock = FakeClock()
    hub = Hub(clock)
    assert hub.backlog() == []
    for i in range(45 * 60):  # 45 s of board time, one row per display frame
        hub.feed([row(i / 60, altitude=i)])
        hub.tick()
        clock.now += 1 / 60
    pieces = hub.backlog()
    # In bounded pieces, made once for all the pages that open before the next frame.
    assert len(pieces) > 1 and all(len(piece) <= BACKLOG_PIECE_BYTES + 4096 for piece in pieces)
    assert hub.backlog() is pieces
    parts = [part for piece in pieces for part in json.loads(piece)["series"]]
    times = [t for part in parts for t in part[0]["altitude"][0]]
    # The newest points are those of the finest runs that are over.
    assert times == sorted(times) and 14.9 < times[0] < 15.1 and times[-1] == pytest.approx(45, abs=0.1)
    hub.feed([row(0.5)])  # the board's clock started again: the past was another run
    hub.tick()
    assert hub.backlog() == []
    hub.feed([row(0.6)])
    hub.tick()
    assert [part[0]["altitude"][0] for part in json.loads(hub.backlog()[0])["series"]] == [[0.5]]


async def _never_send(text: str) -> None:
    raise AssertionError("not sent in this test")


# -- the server's guards ----------------------------------------------------------------------


@asynccontextmanager
async def serving(
    commands: Mapping[str, Any] | None = None, guard: Guard | None = None, header_seconds: float = 10.0, **limits: Any
) -> AsyncIterator[tuple[str, Guard, Hub]]:
    """The server on loopback; a guard made for another address checks as it would there."""
    hub, guard = Hub(), guard or Guard("127.0.0.1")
    runner = app_runner(build_app(hub, guard, commands or {}, **limits), header_seconds)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    guard.port = runner.addresses[0][1]
    try:
        yield f"http://127.0.0.1:{guard.port}", guard, hub
    finally:
        await runner.cleanup()


def test_commands_need_the_pages_token_and_its_origin():
    calls: list[Mapping[str, Any]] = []

    async def record(body: Mapping[str, Any]) -> Mapping[str, Any]:
        calls.append(body)
        return {"ok": True}

    async def refuse(body: Mapping[str, Any]) -> Mapping[str, Any]:
        raise CommandRefused("not now")

    async def scenario() -> None:
        async with serving({"record-start": record, "busy": refuse}) as (url, guard, hub):
            async with aiohttp.ClientSession() as session:
                async with session.get(url + "/") as response:
                    page = await response.text()
                    assert response.status == 200 and guard.token in page
                cases = [
                    ({}, 403),
                    ({TOKEN_HEADER: "wrong"}, 403),
                    ({TOKEN_HEADER: guard.token, "Origin": "http://evil.example"}, 403),
                    ({TOKEN_HEADER: guard.token, "Origin": url}, 200),
                    ({TOKEN_HEADER: guard.token}, 200),
                ]
                for headers, status in cases:
                    async with session.post(url + "/api/record-start", json={"name": "a"}, headers=headers) as r:
                        assert r.status == status, headers
                answers = {}
                for path, body in [("/api/busy", {}), ("/api/nothing", {}), ("/api/record-start", [1])]:
                    async with session.post(url + path, json=body, headers={TOKEN_HEADER: guard.token}) as r:
                        answers[path] = (r.status, (await r.json())["error"])
                assert answers["/api/busy"] == (409, "not now")
                assert answers["/api/nothing"][0] == 404 and answers["/api/record-start"][0] == 400
        assert calls == [{"name": "a"}, {"name": "a"}]

    asyncio.run(scenario())


def test_the_websocket_takes_only_the_pages_own_origin():
    async def scenario() -> None:
        async with serving() as (url, guard, hub):
            async with aiohttp.ClientSession() as session:
                for origin in (None, "http://evil.example", f"http://localhost:{guard.port}"):
                    headers = {} if origin is None else {"Origin": origin}
                    with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
                        await session.ws_connect(url + "/ws", headers=headers)
                    assert refused.value.status == 403, origin
                async with session.ws_connect(url + "/ws", headers={"Origin": url}) as ws:
                    hello = json.loads((await ws.receive(timeout=5)).data)
                    assert hello["type"] == "hello" and hello["state"] == {}
                    assert [plot["key"] for plot in hello["plots"]][0] == "altitude"

    asyncio.run(scenario())


def test_requests_for_another_host_name_are_refused():
    """A site whose name was pointed at 127.0.0.1 must not get the page and its token."""

    async def scenario() -> None:
        async with serving() as (url, guard, hub):
            async with aiohttp.ClientSession() as session:
                for host, status in [
                    (f"evil.example:{guard.port}", 403),
                    (f"127.0.0.1:{guard.port + 1}", 403),
                    ("127.0.0.1", 403),
                    (f"localhost:{guard.port}", 200),
                    (f"[::1]:{guard.port}", 200),
                ]:
                    async with session.get(url + "/", headers={"Host": host}) as response:
                        assert response.status == status, host
                        if status == 403:
                            assert guard.token not in await response.text()

    asyncio.run(scenario())


def test_only_the_pages_assets_are_served():
    async def scenario() -> None:
        async with serving() as (url, guard, hub):
            async with aiohttp.ClientSession() as session:
                for path, opening in [
                    ("/assets/view3d.js", "3D view"),
                    ("/assets/uPlot.iife.js", "uPlot"),
                    ("/assets/uPlot.min.css", ".uplot"),
                ]:
                    async with session.get(url + path) as response:
                        assert response.status == 200, path
                        assert opening in (await response.content.read(400)).decode(), path
                async with session.get(url + "/") as response:
                    policy = response.headers["Content-Security-Policy"]
                    assert "default-src 'self'" in policy and "frame-ancestors 'none'" in policy
                for path in ("/assets/server.py", "/assets/..%2fserver.py", "/assets/index.html"):
                    async with session.get(url + path) as response:
                        assert response.status == 404, path

    asyncio.run(scenario())


def test_every_script_the_page_loads_or_imports_is_served_as_javascript():
    # A browser runs a module only when it comes as JavaScript, and a module that is missing
    # fails only in the browser: follow the page's scripts and their imports.
    async def scenario() -> None:
        async with serving() as (url, guard, hub):
            async with aiohttp.ClientSession() as session:
                async with session.get(url + "/") as response:
                    todo = re.findall(r'<script[^>]* src="/assets/([^"]+)"', await response.text())
                seen: set[str] = set()
                while todo:
                    name = todo.pop()
                    if name in seen:
                        continue
                    seen.add(name)
                    async with session.get(f"{url}/assets/{name}") as response:
                        assert (response.status, response.content_type) == (200, "text/javascript"), name
                        todo.extend(re.findall(r'^import .* from "\./([^"]+)";$', await response.text(), re.M))
                assert {"uPlot.iife.js", "main.js", "view3d.js", "scheduler.js"} <= seen

    asyncio.run(scenario())


@pytest.mark.parametrize(
    "bind, host, local, allowed",
    [
        # Bound beyond loopback, the checks still apply: only names and addresses of ours.
        ("0.0.0.0", "evil.example:8050", "192.0.2.7", False),
        ("0.0.0.0", "dashbox:8050", "192.0.2.7", True),  # this machine's name
        ("0.0.0.0", "DashBox:8050", "192.0.2.7", True),
        ("0.0.0.0", "dashbox:8051", "192.0.2.7", False),  # another port
        ("0.0.0.0", "192.0.2.7:8050", "192.0.2.7", True),  # the address it came in on
        ("0.0.0.0", "192.0.2.7:8050", "::ffff:192.0.2.7", True),  # ... on a dual-stack socket
        ("0.0.0.0", "192.0.2.8:8050", "192.0.2.7", False),
        ("0.0.0.0", "localhost:8050", "192.0.2.7", False),  # "localhost" from afar is a rebound name
        ("0.0.0.0", "localhost:8050", "127.0.0.1", True),
        ("0.0.0.0", "dash.example:9000", "192.0.2.7", True),  # --allow-origin
        ("0.0.0.0", "dash.example:8050", "192.0.2.7", False),
        ("0.0.0.0", "dashbox", "192.0.2.7", False),
        ("0.0.0.0", "", "192.0.2.7", False),
        ("127.0.0.1", "dashbox:8050", "127.0.0.1", False),  # on loopback, the machine's name is not ours
        ("127.0.0.1", "[::1]:8050", "::1", True),
        ("127.0.0.1", "[::1:8050", "::1", False),
    ],
)
def test_the_host_check_holds_beyond_loopback_too(bind, host, local, allowed):
    guard = Guard(bind, allowed_origins=["http://dash.example:9000"], names={"dashbox"})
    guard.port = 8050
    assert guard.host_allowed(host, local) is allowed


@pytest.mark.parametrize(
    "origin, host, allowed",
    [
        ("http://dashbox:8050", "dashbox:8050", True),
        ("http://evil.example", "dashbox:8050", False),
        ("http://DASH.example:9000", "dashbox:8050", True),  # --allow-origin
        ("https://dash.example:9000", "dashbox:8050", False),
        (None, "dashbox:8050", False),
    ],
)
def test_the_origin_check_takes_the_pages_own_and_the_allowed_ones(origin, host, allowed):
    guard = Guard("0.0.0.0", allowed_origins=["http://dash.example:9000/"], names={"dashbox"})
    assert guard.origin_allowed(origin, host) is allowed


@pytest.mark.parametrize(
    "given, error",
    [
        ("http://dash.example/path", "http://NAME"),
        ("ftp://dash.example", "http://NAME"),
        ("dash.example", "http://NAME"),
        ("http://dash.example:99999", "port"),
    ],
)
def test_an_allowed_origin_must_be_an_origin(given, error):
    with pytest.raises(ValueError, match=error):
        origin_of(given)


async def raw_request(port: int, request: bytes) -> tuple[int, bytes]:
    """Sends bytes as they are (no client library would send these) and reads the answer."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(request)
        await writer.drain()
        answer = await asyncio.wait_for(reader.read(), 20)
    finally:
        writer.close()
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def post(port: int, token: bytes, body: bytes) -> bytes:
    return (
        b"POST /api/record-start HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Tyrn-Token: %s\r\n"
        b"Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
    ) % (port, token, len(body), body)


@pytest.mark.parametrize(
    "token, body, status, said",
    [
        (b"\xff\xfe not utf-8", b"{}", 403, b"token"),
        # Too deep for some interpreters' parsers ("not JSON"), a list to others ("must be a JSON object").
        (None, b"[" * 5000 + b"]" * 5000, 400, b"JSON"),
        (None, b'{"name": "lone \\ud800"}', 409, b"printable"),
        (None, b'{"name": "evil\\u202egpj"}', 409, b"printable"),
        (None, b'{"name": "a\\nb"}', 409, b"printable"),
        (None, b"\xff\xfe", 400, b"not JSON"),
    ],
)
def test_malformed_tokens_bodies_and_names_are_refused_not_failed(token, body, status, said):
    async def record(body: Mapping[str, Any]) -> Mapping[str, Any]:
        file_name(body.get("name"))
        return {}

    async def scenario() -> None:
        async with serving({"record-start": record}) as (url, guard, hub):
            answer = await raw_request(guard.port, post(guard.port, token or guard.token.encode(), body))
            assert answer[0] == status and said in answer[1], answer

    asyncio.run(scenario())


def test_pages_beyond_the_cap_are_refused_until_one_closes():
    async def scenario() -> None:
        async with serving(max_pages=2) as (url, guard, hub):
            async with aiohttp.ClientSession() as session:
                first = await session.ws_connect(url + "/ws", headers={"Origin": url})
                async with session.ws_connect(url + "/ws", headers={"Origin": url}):
                    with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
                        await session.ws_connect(url + "/ws", headers={"Origin": url})
                    assert refused.value.status == 503
                    await first.close()
                    deadline = asyncio.get_running_loop().time() + 20
                    while len(hub.pages) > 1 and asyncio.get_running_loop().time() < deadline:
                        await asyncio.sleep(0.01)
                    async with session.ws_connect(url + "/ws", headers={"Origin": url}) as again:
                        assert json.loads((await again.receive(timeout=5)).data)["type"] == "hello"
            # Every page that left let go of its place and its queue.
            deadline = asyncio.get_running_loop().time() + 20
            while hub.pages and asyncio.get_running_loop().time() < deadline:
                await asyncio.sleep(0.01)
            assert hub.pages == set()

    asyncio.run(scenario())


def test_a_page_that_takes_nothing_is_given_up_and_the_others_go_on():
    async def scenario() -> None:
        never = asyncio.Event()

        async def stuck(text: str) -> None:
            await never.wait()

        sent: list[str] = []

        async def keep(text: str) -> None:
            sent.append(text)

        slow, fast = Page(stuck, lambda: (0, "{}"), stall_seconds=0.05), Page(keep, lambda: (0, "{}"))
        pumps = [asyncio.create_task(page.pump()) for page in (slow, fast)]
        for page in (slow, fast):
            page.offer('{"n":1}')
        await asyncio.wait_for(pumps[0], 20)  # ends by itself, not cancelled
        assert slow.stalled and not fast.stalled and sent == ['{"state":{},"n":1}']
        pumps[1].cancel()

    asyncio.run(scenario())


def test_half_open_requests_are_closed_after_the_header_time_out_and_pages_stay():
    async def scenario() -> None:
        async with serving(header_seconds=0.2) as (url, guard, hub):
            ticker = asyncio.create_task(hub.run())
            async with aiohttp.ClientSession() as session:
                async with session.ws_connect(url + "/ws", headers={"Origin": url}) as ws:
                    reader, writer = await asyncio.open_connection("127.0.0.1", guard.port)
                    writer.write(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % guard.port)  # never ends
                    assert await asyncio.wait_for(reader.read(), 20) == b""  # closed by the server
                    writer.close()
                    # The page's connection outlived the time-out: idle frames still come.
                    for _ in range(3):
                        assert (await ws.receive(timeout=5)).type == aiohttp.WSMsgType.TEXT
            ticker.cancel()

    asyncio.run(scenario())


def test_running_out_of_descriptors_is_said_in_one_line_now_and_then():
    clock, lines, passed_on = FakeClock(), [], []
    reports = ExhaustionReports(lines.append, clock)

    class Loop:
        def default_exception_handler(self, context: dict[str, Any]) -> None:
            passed_on.append(context)

    emfile = {
        "message": "socket.accept() out of system resource",
        "exception": OSError(errno.EMFILE, "Too many open files"),
    }
    for second in range(95):  # the loop reports it every second while it lasts
        reports(Loop(), emfile)  # type: ignore[arg-type]
        clock.now += 1
    reports(Loop(), {"message": "something else", "exception": ValueError("x")})  # type: ignore[arg-type]
    assert len(lines) == 4 and "Too many open files" in lines[0] and "(30 times since last said)" in lines[1]
    assert passed_on == [{"message": "something else", "exception": passed_on[0]["exception"]}]


# -- the board thread against the simulated board ---------------------------------------------


class Reports:
    """What the board thread reported, gathered from its thread."""

    def __init__(self) -> None:
        self.rows: list[telemetry.Row] = []
        self.statuses: list[LinkStatus] = []
        self.changed = threading.Condition()

    def on_rows(self, rows: list[telemetry.Row]) -> None:
        with self.changed:
            self.rows.extend(rows)
            self.changed.notify_all()

    def on_status(self, status: LinkStatus) -> None:
        with self.changed:
            self.statuses.append(status)
            self.changed.notify_all()

    def wait(self, check: Any, timeout: float = 20.0) -> None:
        with self.changed:
            assert self.changed.wait_for(check, timeout), (len(self.rows), self.statuses)


@pytest.fixture
def unraisable(monkeypatch: pytest.MonkeyPatch) -> list[str]:
    """The messages of the exceptions Python could not raise (e.g. a client dropped on a
    thread that does not own it) while the test runs."""
    seen: list[str] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(str(report.exc_value)))
    return seen


@needs_sim
def test_the_board_thread_owns_the_client_polls_it_and_runs_jobs(unraisable):
    reports = Reports()
    with Simulator(profile="flight") as sim:
        board = BoardThread(lambda: tyrn_client.TYRNClient(sim.port), reports.on_rows, reports.on_status)
        board.start()
        try:
            reports.wait(lambda: len(reports.rows) >= 20)
            info, thread = board.submit(lambda client: (client.get_device_info(1.0), threading.get_ident())).result(10)
            assert info is not None and thread != threading.get_ident()
            seen: list[int] = []
            board.add_tap(lambda packets: seen.append(len(packets)), lambda error: None).result(10)
            reports.wait(lambda: bool(seen))
            failures: list[Exception] = []

            def broken(packets: list[tyrn_client.TYRNDataPacket]) -> None:
                raise OSError("No space left on device")

            board.add_tap(broken, failures.append).result(10)
            reports.wait(lambda: bool(failures))
            rows_before = len(reports.rows)
            reports.wait(lambda: len(reports.rows) > rows_before)  # the link goes on without it
            failing = board.submit(lambda client: client.get_device_info(-1.0))
            with pytest.raises(RuntimeError, match="internal error"):
                failing.result(10)  # a misuse is reported, and the thread goes on
            assert board.submit(lambda client: client.is_running()).result(10) is True
        finally:
            board.stop()
    stamps = [r[telemetry.TIME] for r in reports.rows]
    assert stamps == sorted(stamps)
    assert reports.statuses[0] == LinkStatus(True)
    # The failures handed out must not keep the client: it ended on its own thread.
    del failures, failing
    gc.collect()
    assert unraisable == []


@needs_sim
def test_a_lost_link_is_reported_and_jobs_are_refused_until_the_port_is_back():
    reports = Reports()
    with Simulator(extra_args=("--close-after", "1")) as sim:
        board = BoardThread(lambda: tyrn_client.TYRNClient(sim.port), reports.on_rows, reports.on_status)
        board.start()
        try:
            reports.wait(lambda: any(not status.connected for status in reports.statuses))
            lost = next(status for status in reports.statuses if not status.connected)
            assert lost.error
            with pytest.raises(NotConnected):
                board.submit(lambda client: client.get_device_info(1.0)).result(10)
        finally:
            board.stop()


def test_a_port_that_cannot_be_opened_fails_the_start():
    board = BoardThread(lambda: tyrn_client.TYRNClient(MISSING_PORT), lambda rows: None, lambda status: None)
    with pytest.raises(OSError, match="not found"):
        board.start()


# -- the right board, or none: the board thread with clients that are seams -----------------


class FakeClient:
    """A board with this id (None: something that does not answer) until it is unplugged."""

    def __init__(self, board_id: int | None) -> None:
        self.board_id = board_id
        self.unplugged = threading.Event()
        self.opened = 0

    def __enter__(self) -> FakeClient:
        self.opened += 1
        return self

    def __exit__(self, *exc: object) -> None:
        return None

    def get_device_info(self, timeout_seconds: float) -> Any:
        return None if self.board_id is None else types.SimpleNamespace(id=self.board_id, firmware_version="1")

    def get_data_packets(self, block: bool) -> list[Any]:
        if self.unplugged.is_set():
            raise OSError("the port went away")
        return []

    def is_running(self) -> bool:
        return not self.unplugged.is_set()


class Port:
    """What the port's path leads to: a node, and the device there (None: nothing)."""

    def __init__(self) -> None:
        self.node: object | None = None
        self.device: FakeClient | None = None
        self.looked = 0  # how often the board thread looked at the node
        self.changed = threading.Condition()

    def put(self, node: object | None, device: FakeClient | None) -> None:
        with self.changed:
            self.node, self.device = node, device

    def open(self) -> FakeClient:
        with self.changed:
            if self.device is None:
                raise FileNotFoundError("Serial port '/dev/ttyX' not found")
            return self.device

    def look(self) -> object | None:
        with self.changed:
            self.looked += 1
            self.changed.notify_all()
            return self.node

    def wait_looked(self, times: int) -> None:
        with self.changed:
            start = self.looked
            assert self.changed.wait_for(lambda: self.looked >= start + times, 20)


def test_after_the_link_returns_only_the_same_board_is_taken_and_another_is_named_and_left_alone():
    reports, port, clock, same = Reports(), Port(), FakeClock(), SameBoard("/dev/ttyX")
    first, other, silent, back = FakeClient(1), FakeClient(2), FakeClient(None), FakeClient(1)
    board = BoardThread(
        port.open,  # type: ignore[arg-type]
        reports.on_rows,
        reports.on_status,
        lambda client: same.check(client.get_device_info(timeout_seconds=1.0)),
        port.look,
        retry_seconds=0.001,
        clock=clock,
    )
    port.put("node 1", first)
    board.start()
    try:
        reports.wait(lambda: reports.statuses == [LinkStatus(True)])
        port.put(None, None)
        first.unplugged.set()
        reports.wait(lambda: not reports.statuses[-1].connected)
        assert not reports.statuses[-1].refused

        port.put("node 2", other)  # another program's board got the path
        reports.wait(lambda: reports.statuses[-1].another_board)
        said = reports.statuses[-1].error or ""
        assert "/dev/ttyX" in said and "0x0000000000000002" in said and "0x0000000000000001" in said
        port.wait_looked(50)
        assert other.opened == 1  # never opened again while it stays there

        port.put("node 3", silent)  # answers nothing: tried again only now and then
        reports.wait(lambda: reports.statuses[-1].refused and not reports.statuses[-1].another_board)
        port.wait_looked(50)
        assert silent.opened == 1
        clock.now += UNANSWERED_RETRY_SECONDS
        reports.wait(lambda: silent.opened == 2)

        port.put("node 4", back)
        reports.wait(lambda: reports.statuses[-1] == LinkStatus(True))
        assert board.submit(lambda client: client is back).result(10)
    finally:
        board.stop()
    assert [s.connected for s in reports.statuses].count(True) == 2


@pytest.mark.parametrize(
    "statuses, said",
    [
        ([LinkStatus(True)], []),
        (
            [LinkStatus(True), LinkStatus(False, "gone"), *[LinkStatus(False, "not found")] * 2],
            ["the board at /dev/ttyX went away (gone); waiting for it to come back"],
        ),
        (
            [LinkStatus(True), LinkStatus(False, "gone"), LinkStatus(True)],
            ["the board at /dev/ttyX went away (gone); waiting for it to come back", "the board at /dev/ttyX is back"],
        ),
        (
            [
                LinkStatus(True),
                LinkStatus(False, "gone"),
                LinkStatus(False, "refused: another", refused=True, another_board=True),
                LinkStatus(False, "not found"),
                LinkStatus(False, "refused: another", refused=True, another_board=True),
            ],
            [
                "the board at /dev/ttyX went away (gone); waiting for it to come back",
                "refused: another",
                "refused: another",
            ],
        ),
    ],
)
def test_the_log_says_each_change_of_the_link_once(statuses, said):
    lines: list[str] = []
    dashboard = Dashboard(lambda: None, "/dev/ttyX", Settings(), log=lines.append)  # type: ignore[arg-type,return-value]
    for status in statuses:
        dashboard._show_status(status)
    assert lines == said
    assert dashboard.hub.state()[1].count('"connected":' + ("true" if statuses[-1].connected else "false")) == 1


# -- the command line -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, status, message",
    [
        ((), 2, "give the board's PORT or --sim"),
        (("/dev/ttyACM0", "--sim"), 2, "give the board's PORT or --sim"),
        (("--sim", "--http-port", "70000"), 2, "must be from 0 to 65535"),
        (("--sim", "--allow-origin", "dash.example"), 2, "an origin is http://NAME or http://NAME:PORT"),
        ((MISSING_PORT, "--http-port", "0"), 1, f"Serial port '{MISSING_PORT}' not found"),
    ],
)
def test_command_line_mistakes_get_one_line(args, status, message):
    result = tyrn("dashboard", *args)
    assert result.returncode == status
    assert message in result.stderr and "Traceback" not in result.stderr
    assert result.stdout == ""


def test_without_the_extra_the_command_names_it():
    code = (
        "import sys; sys.modules['aiohttp'] = None; from tyrn.cli.main import main; "
        "sys.exit(main(['dashboard', '--sim']))"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr.strip() == f"tyrn: tyrn dashboard needs the dashboard extra: {install_command('dashboard')}"


@needs_sim
def test_the_url_comes_first_and_ctrl_c_ends_the_run_cleanly():
    from browser import dashboard

    with dashboard("--sim", "--profile", "rest") as process:
        assert process.url.startswith("http://127.0.0.1:")
        taken = process.url.rsplit(":", 1)[1].rstrip("/")
        clash = tyrn("dashboard", "--sim", "--http-port", taken)
        assert clash.returncode == 1 and "choose another --http-port" in clash.stderr
        assert len(clash.stderr.strip().splitlines()) == 1, clash.stderr
    assert "Ctrl-C ends the dashboard" in process.stderr


def test_a_host_beyond_this_machine_is_warned_about():
    from tyrn.cli.dashboard import host_warning

    assert host_warning("127.0.0.1") is None and host_warning("localhost") is None and host_warning("::1") is None
    warning = host_warning("0.0.0.0")
    assert warning is not None and "anyone who can reach" in warning



@needs_sim
def test_the_dashboard_waits_for_its_own_board_and_refuses_another_at_the_same_path(tmp_path):
    """Boards come and go at one stable path (tyrn-sim's --link); only the first one's id is
    taken back, and another board there ends the recording, complete."""
    pytest.importorskip("mcap", reason="the record extra is not installed")
    link = str(tmp_path / "board")

    def board(device_id: int) -> Simulator:
        return Simulator(extra_args=("--link", link, "--device-id", str(device_id))).start()

    first = board(1)
    process = subprocess.Popen(
        [sys.executable, "-m", "tyrn", "dashboard", link, "--http-port", "0"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
    )
    assert process.stderr is not None and process.stdout is not None
    said: list[str] = []

    def wait_for_line(part: str) -> str:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([process.stderr], [], [], deadline - time.monotonic())
            line = process.stderr.readline() if ready else ""  # type: ignore[union-attr]
            said.append(line)
            if part in line:
                return line
            if not line and process.poll() is not None:
                break
        raise AssertionError(f"never said {part!r}: {said}")

    others: list[Simulator] = []
    try:
        wait_for_line("Ctrl-C ends the dashboard")
        url = process.stdout.readline().strip()
        page = urllib.request.urlopen(url, timeout=10).read().decode()
        token = re.search(r'name="tyrn-token" content="([^"]+)"', page)
        assert token is not None
        command = urllib.request.Request(
            url + "api/record-start", data=b'{"name": "flight"}', headers={TOKEN_HEADER: token[1]}, method="POST"
        )
        assert urllib.request.urlopen(command, timeout=10).status == 200
        first.stop()
        wait_for_line(f"the board at {link} went away")
        others.append(board(2))
        refused = wait_for_line(f"refused the board at {link}")
        assert "0x0000000000000002" in refused and "0x0000000000000001" in refused
        recorded = tmp_path / "flight.mcap"
        deadline = time.monotonic() + 30
        while recorded.read_bytes()[-8:] != b"\x89MCAP0\r\n" and time.monotonic() < deadline:
            time.sleep(0.05)
        assert read_recording(recorded).complete
        others.pop().stop()
        others.append(board(1))
        wait_for_line(f"the board at {link} is back")
    finally:
        process.send_signal(signal.SIGINT)
        rest = process.communicate(timeout=30)[1]
        for simulator in others:
            simulator.stop()
    assert process.returncode == 128 + signal.SIGINT and "Traceback" not in rest, rest
