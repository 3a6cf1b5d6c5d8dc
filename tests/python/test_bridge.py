"""`tyrn bridge`: the board over the Foxglove WebSocket protocol.

The viewer here is written from the protocol's published description, not from the server:
a WebSocket with the subprotocol foxglove.websocket.v1, which foxglove-sdk's servers now
name foxglove.sdk.v1 (the same messages; they refuse a client that offers only the old
name, so the viewer offers both, as current viewers do); the server speaks first in JSON text
(`serverInfo`, then `advertise` with each channel's id, topic, encoding, schemaName and
schema, base64 for a binary schema); the client sends `subscribe` with its own subscription
ids; the server then sends binary frames: opcode 1, the subscription id (uint32 LE), the log
time (uint64 LE, nanoseconds) and the message.
"""

from __future__ import annotations

import asyncio
import base64
import signal
import socket
import struct
import subprocess
import sys
import time
from collections.abc import Sequence

import pytest

from conftest import needs_sim, tyrn
from tyrn_client import TYRNDataPacket

pytest.importorskip("foxglove", reason="the bridge extra is not installed")
aiohttp = pytest.importorskip("aiohttp", reason="aiohttp is not installed")
frame_transform = pytest.importorskip("foxglove_schemas_protobuf.FrameTransform_pb2")
log_pb2 = pytest.importorskip("foxglove_schemas_protobuf.Log_pb2")
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory  # noqa: E402

from tyrn.boards import SameBoard  # noqa: E402
from tyrn.bridge.relay import Quiet, relay  # noqa: E402
from tyrn.bridge.support import unsupported  # noqa: E402
from tyrn.cli.bridge import host_warning  # noqa: E402
from tyrn.extras import MissingExtra, install_command  # noqa: E402
from tyrn.recording.standard import Level  # noqa: E402

SUBPROTOCOLS = ("foxglove.sdk.v1", "foxglove.websocket.v1")
MESSAGE_DATA = 0x01
MISSING_PORT = "/dev/tyrn-missing-port"


# -- a viewer, from the protocol's description ------------------------------------------------


def message_class(schema: bytes, name: str):
    """The protobuf class of `name` in an advertised FileDescriptorSet."""
    files = descriptor_pb2.FileDescriptorSet.FromString(schema)
    pool = descriptor_pool.DescriptorPool()
    for file in files.file:
        pool.Add(file)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName(name))


async def watch(url: str, until, timeout: float = 30.0):
    """Connects, subscribes to every channel, and collects (topic, log time, decoded message)
    until `until(received)` is true; also returns what the server said first."""
    received: list[tuple[str, int, object]] = []
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(url, protocols=SUBPROTOCOLS) as ws:
            assert ws.protocol in SUBPROTOCOLS
            info = await ws.receive_json(timeout=timeout)
            advertised: dict[int, dict] = {}
            while len(advertised) < 3:
                said = await ws.receive_json(timeout=timeout)
                if said["op"] == "advertise":
                    advertised.update({channel["id"]: channel for channel in said["channels"]})
            by_subscription = {}
            for number, channel in enumerate(advertised.values()):
                schema = base64.b64decode(channel["schema"])
                by_subscription[number] = (channel["topic"], message_class(schema, channel["schemaName"]))
            subscriptions = [{"id": number, "channelId": id_} for number, id_ in enumerate(advertised)]
            await ws.send_json({"op": "subscribe", "subscriptions": subscriptions})
            deadline = time.monotonic() + timeout
            while not until(received):
                frame = await ws.receive(timeout=max(0.1, deadline - time.monotonic()))
                if frame.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.CLOSING):
                    break
                if frame.type != aiohttp.WSMsgType.BINARY or frame.data[0] != MESSAGE_DATA:
                    continue
                subscription, log_time = struct.unpack_from("<IQ", frame.data, 1)
                topic, decode = by_subscription[subscription]
                received.append((topic, log_time, decode.FromString(frame.data[13:])))
    return info, list(advertised.values()), received


class BridgeProcess:
    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tyrn", "bridge", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        assert self.process.stdout is not None
        self.first_line = self.process.stdout.readline()
        self.url = self.first_line.split(" ", 1)[0]
        self.signalled = False

    def stop(self) -> None:
        self.signalled = True
        self.process.send_signal(signal.SIGINT)

    def end(self) -> tuple[int, str]:
        if not self.signalled and self.process.poll() is None:
            self.stop()
        _, err = self.process.communicate(timeout=30)
        return self.process.returncode, err


@needs_sim
def test_a_viewer_sees_the_channels_and_decodes_live_telemetry_attitude_and_events():
    bridge = BridgeProcess("--sim", "--profile", "tumble", "--ws-port", "0")
    try:
        assert bridge.url.startswith("ws://127.0.0.1:"), bridge.first_line
        assert "Foxglove" in bridge.first_line and "PlotJuggler" in bridge.first_line

        def enough(received) -> bool:
            return sum(topic == "/tyrn/attitude" for topic, _, _ in received) >= 30

        info, channels, received = asyncio.run(watch(bridge.url, enough))
        assert info["op"] == "serverInfo" and "name" in info
        assert {(c["topic"], c["encoding"], c["schemaName"]) for c in channels} == {
            ("/tyrn/telemetry", "protobuf", "tyrn.Telemetry"),
            ("/tyrn/attitude", "protobuf", "foxglove.FrameTransform"),
            ("/tyrn/events", "protobuf", "foxglove.Log"),
        }
        telemetry = [(log_time, m) for topic, log_time, m in received if topic == "/tyrn/telemetry"]
        stamps = [m.timestamp_seconds for _, m in telemetry]
        assert len(stamps) > 30 and all(b > a for a, b in zip(stamps, stamps[1:]))
        attitudes = [(log_time, m) for topic, log_time, m in received if topic == "/tyrn/attitude"]
        for log_time, attitude in attitudes:
            assert attitude.parent_frame_id == "world" and attitude.child_frame_id == "tyrn"
            assert attitude.timestamp.ToNanoseconds() == log_time
            # Each attitude is that of a packet of the same batch, with the same log time.
            batch = [m for t, m in telemetry if t == log_time]
            quaternion = (attitude.rotation.w, attitude.rotation.x, attitude.rotation.y, attitude.rotation.z)
            assert quaternion in [
                (m.est_quaternion_w, m.est_quaternion_x, m.est_quaternion_y, m.est_quaternion_z) for m in batch
            ]
        # Not every packet's: one per 10 ms of board time at the simulator's 100 Hz is most.
        assert len(attitudes) <= len(telemetry)

        # A viewer connected when the bridge stops hears why on the events.
        async def stop_and_listen():
            def stopped(received) -> bool:
                return any(topic == "/tyrn/events" for topic, _, _ in received)

            watching = asyncio.ensure_future(watch(bridge.url, stopped))
            await asyncio.sleep(1.0)  # subscribed by then; the ending is checked either way
            bridge.stop()
            return await watching

        _, _, received = asyncio.run(stop_and_listen())
        events = [(m.level, m.message) for topic, _, m in received if topic == "/tyrn/events"]
        assert events == [(Level.INFO, "bridge stopped by Ctrl-C")]
    finally:
        status, err = bridge.end()
    assert status == 130, err
    assert "Bridged " in err and err.rstrip().endswith("Stopped by Ctrl-C."), err
    assert "Traceback" not in err


def taken_port() -> tuple[socket.socket, int]:
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    return holder, holder.getsockname()[1]


@pytest.mark.parametrize(
    "args, status, message",
    [
        ((), 2, "give the board's PORT or --sim"),
        ((MISSING_PORT, "--sim"), 2, "give the board's PORT or --sim"),
        (("--sim", "--ws-port", "70000"), 2, "must be from 0 to 65535"),
        ((MISSING_PORT, "--host", "no such host", "--ws-port", "0"), 1, "cannot serve on no such host:0"),
        ((MISSING_PORT, "--ws-port", "TAKEN"), 1, "Address already in use (choose another --host or --ws-port)"),
        ((MISSING_PORT, "--ws-port", "0"), 1, f"Serial port '{MISSING_PORT}' not found"),
    ],
)
def test_command_line_mistakes_get_one_line(args, status, message):
    holder, port = taken_port()
    with holder:
        result = tyrn("bridge", *(str(port) if arg == "TAKEN" else arg for arg in args))
    assert result.returncode == status, result.stderr
    assert message in result.stderr and "Traceback" not in result.stderr
    assert result.stdout == ""
    if status == 1 and "not found" not in message:
        assert len(result.stderr.strip().splitlines()) == 1, result.stderr


def missing(module: str, extra: str, purpose: str) -> None:
    raise MissingExtra(module, extra, purpose)


@pytest.mark.parametrize(
    "free_threaded, find, expected",
    [
        (True, lambda *args: None, "tyrn bridge needs a CPython build with the GIL"),
        (False, missing, f"tyrn bridge needs foxglove, which is not installed: {install_command('bridge')}"),
        (False, lambda *args: None, None),
    ],
)
def test_the_command_says_what_this_interpreter_lacks(free_threaded, find, expected):
    said = unsupported(lambda: free_threaded, find)
    assert said == expected if expected is None else said is not None and said.startswith(expected)


def test_without_the_extra_the_command_names_it_in_one_line():
    code = "import sys; sys.modules['foxglove'] = None; from tyrn.cli.main import main; sys.exit(main(['bridge', '--sim']))"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr.strip() == f"tyrn: tyrn bridge needs foxglove, which is not installed: {install_command('bridge')}"


@pytest.mark.parametrize("host, warned", [("127.0.0.1", False), ("localhost", False), ("::1", False), ("0.0.0.0", True)])
def test_a_host_beyond_this_machine_is_warned_about(host, warned):
    warning = host_warning(host)
    assert (warning is not None) == warned
    if warning is not None:
        assert warning.startswith(f"Warning: the bridge listens on {host}: anyone who can reach")


# -- the reading loop, with a scripted board and clock ----------------------------------------


class Script:
    """A board that hands out the scripted polls (a list of stamps, or an OSError) in turn,
    each poll a tenth of a second after the last, and then goes away."""

    def __init__(self, polls: Sequence[list[float] | OSError]) -> None:
        self.polls = list(polls)
        self.now = 0.0
        self.left: list[TYRNDataPacket] = []

    def get_data_packets(self, block: bool = False) -> list[TYRNDataPacket]:
        if self.left:
            left, self.left = self.left, []
            return left
        poll = self.polls.pop(0) if self.polls else OSError("the script is over")
        if isinstance(poll, OSError):
            raise poll
        return [TYRNDataPacket(stamp, *[0.0] * 17) for stamp in poll]

    def sleep(self, seconds: float) -> None:
        self.now += 0.1


class Viewer:
    def __init__(self) -> None:
        self.stamps: list[float] = []
        self.events: list[tuple[Level, str]] = []

    def publish(self, packets, host_time_ns: int) -> None:
        self.stamps += [packet.timestamp_seconds for packet in packets]

    def event(self, text: str, host_time_ns: int, level: Level = Level.INFO) -> None:
        self.events.append((level, text))


def run_script(polls, stop_after: int | None = None, same_board: SameBoard | None = None):
    board, viewer = Script(polls), Viewer()
    calls = iter(range(10_000))
    result = relay(
        board,
        viewer,
        port="/dev/ttyX",
        stop=lambda: stop_after is not None and next(calls) >= stop_after,
        same_board=same_board,
        sleep=board.sleep,
        clock=lambda: board.now,
        wall_clock=lambda: int(board.now * 1e9),
    )
    return result, viewer


LOST = OSError("the port went away")


@pytest.mark.parametrize(
    "polls, stamps, events, failure",
    [
        # Every packet published in order; the board going away is the last event.
        ([[0.0], [0.01, 0.02], LOST], [0.0, 0.01, 0.02], [(Level.ERROR, "lost the board: the port went away")], LOST),
        # A second of silence is told once, and the first packets after it end it.
        (
            [[0.0]] + [[]] * 12 + [[1.3], LOST],
            [0.0, 1.3],
            [
                (Level.WARNING, "link lost: no telemetry from /dev/ttyX for 1 s"),
                (Level.INFO, "link regained: telemetry from /dev/ttyX again after 1.3 s"),
                (Level.ERROR, "lost the board: the port went away"),
            ],
            LOST,
        ),
        # Before the first packet there is nothing to lose.
        ([[]] * 15 + [LOST], [], [(Level.ERROR, "lost the board: the port went away")], LOST),
    ],
)
def test_the_loop_publishes_every_packet_and_tells_the_link_s_news(polls, stamps, events, failure):
    result, viewer = run_script(polls)
    assert viewer.stamps == stamps
    assert viewer.events[0] == (Level.INFO, viewer.events[0][1]) and viewer.events[0][1].startswith("bridge started by")
    assert viewer.events[1:] == events
    assert result.failure is failure and result.tally.packets == len(stamps)


def test_another_board_ends_the_loop_with_what_came_before_it():
    answers = iter([0xB])
    same = SameBoard(lambda: next(answers), 0xA, what="the bridge", every=1e9)
    # The clock goes back at the third packet: a board was swapped, so it is asked at once.
    result, viewer = run_script([[5.0], [5.01, 0.0, 0.01], [0.02]], same_board=same)
    assert viewer.stamps == [5.0, 5.01]
    assert result.changed is not None and "not 0x000000000000000A as when the bridge began" in result.changed
    assert viewer.events[-1] == (Level.WARNING, f"board changed: {result.changed}")


def test_a_stop_ends_the_loop_after_the_batch_in_hand():
    result, viewer = run_script([[0.0], [0.01], [0.02]], stop_after=1)
    assert viewer.stamps == [0.0, 0.01] and result.failure is None and result.changed is None


def test_quiet_tells_each_silence_once():
    quiet = Quiet("/dev/ttyX", seconds=1.0)
    said = [quiet(now, packets) for now, packets in [(0, 1), (0.5, 0), (1.0, 0), (1.5, 0), (2.0, 2), (2.5, 0), (3.0, 0)]]
    assert [None if s is None else s[1] for s in said] == [None, None, Level.WARNING, None, Level.INFO, None, Level.WARNING]
