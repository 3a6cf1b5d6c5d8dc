"""tyrn.packets and tyrn.async_packets: telemetry without holding up the interpreter."""

from __future__ import annotations

import asyncio
import itertools
import re
import select
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import tyrn_client
import wire
from conftest import needs_sim
from pty_board import PtyBoard
from tyrn import async_packets, packets
from tyrn.sim import Simulator
from tyrn.telemetry import (
    MAX_POLL_SECONDS,
    MIN_POLL_SECONDS,
    MIN_WAIT_SECONDS,
    TIMED_OUT,
    LinkBatches,
    batches,
    poll_interval,
)

README = Path(__file__).resolve().parents[2] / "README.md"


def packet(stamp: float) -> tyrn_client.TYRNDataPacket:
    return tyrn_client.TYRNDataPacket(*wire.telemetry_values(timestamp=stamp))


class ScriptedClient:
    """Answers each call with the next entry of its script (a list, or an OSError to raise),
    then as the library does with nothing queued; notes every call."""

    def __init__(self, *polls: list[tyrn_client.TYRNDataPacket] | OSError) -> None:
        self.polls = list(polls)
        self.calls: list[str] = []

    def get_data_packets(self, block: bool = False) -> list[tyrn_client.TYRNDataPacket]:
        self.calls.append(f"poll block={block}")
        answer = self.polls.pop(0) if self.polls else TIMED_OUT_ERROR if block else []
        if isinstance(answer, OSError):
            raise answer
        return answer


TIMED_OUT_ERROR = OSError(TIMED_OUT)


@pytest.mark.parametrize(
    ("seconds_per_wait", "sleeps"),
    [(0.1, []), (0.0, [MIN_WAIT_SECONDS])],
    ids=["client that waits", "client with a zero time-out"],
)
def test_packets_come_in_order_from_blocking_waits_that_may_time_out(seconds_per_wait, sleeps):
    client = ScriptedClient([packet(1), packet(2)], TIMED_OUT_ERROR, [packet(3)])
    now = [0.0]

    def clock() -> float:
        now[0] += seconds_per_wait / 2  # read before and after each wait
        return now[0]

    slept: list[float] = []
    iterator = packets(client, sleep=slept.append, clock=clock)
    assert [p.timestamp_seconds for p in itertools.islice(iterator, 3)] == [1, 2, 3]
    assert client.calls == ["poll block=True"] * 3
    # Only a client that cannot wait has its empty waits spaced out.
    assert slept == sleeps


def test_a_failure_of_the_link_ends_the_iteration():
    client = ScriptedClient([packet(1)], OSError("Serial port disconnected"))
    iterator = packets(client)
    assert next(iterator).timestamp_seconds == 1
    with pytest.raises(OSError, match="^Serial port disconnected$"):
        next(iterator)


def test_batches_poll_without_blocking_and_wait_between_polls():
    client = ScriptedClient([packet(1)])
    empty_polls = batches(client, poll_seconds=0.25, sleep=lambda s: client.calls.append(f"wait {s}"))
    assert [len(batch) for batch in itertools.islice(empty_polls, 3)] == [1, 0, 0]
    assert client.calls == ["poll block=False", "wait 0.25", "poll block=False", "wait 0.25", "poll block=False"]


class FailingClient:
    """Answers each poll with the next step of its script, raising the failures in it, as the
    library does with a failed link: the failure first, then what arrived before it."""

    def __init__(self, *polls: list[tyrn_client.TYRNDataPacket] | OSError) -> None:
        self.script = list(polls)

    def get_data_packets(self, block: bool = False) -> list[tyrn_client.TYRNDataPacket]:
        step = self.script.pop(0) if self.script else []
        if isinstance(step, OSError):
            raise step
        return step


@pytest.mark.parametrize(
    ("script", "stamps"),
    [
        (([packet(1)], OSError("Serial port disconnected"), [packet(2), packet(3)]), [[1], [2, 3]]),
        ((OSError("Serial port disconnected"), OSError("again")), []),
    ],
    ids=["the packets kept before the failure come last", "a failure while fetching them ends it"],
)
def test_link_batches_end_at_a_failure_with_what_arrived_before_it(script, stamps):
    polls = LinkBatches(FailingClient(*script), poll_seconds=0, sleep=lambda _: None)
    assert [[p.timestamp_seconds for p in batch] for batch in polls] == stamps
    assert str(polls.failure) == "Serial port disconnected"


@pytest.mark.parametrize("poll_seconds", [-0.1, float("nan"), float("inf")])
def test_a_wait_that_is_no_duration_is_refused_before_the_first_poll(poll_seconds):
    client = ScriptedClient()
    with pytest.raises(ValueError, match="poll_seconds must be a finite number of 0 or more"):
        batches(client, poll_seconds=poll_seconds)
    assert client.calls == []


@pytest.mark.parametrize(
    ("frequency", "expected"),
    [(100, 0.01), (1000, 0.002), (10000, MIN_POLL_SECONDS), (5, MAX_POLL_SECONDS), (400, 0.0025)],
)
def test_poll_interval_is_one_packet_period_within_bounds(frequency, expected):
    assert poll_interval(frequency) == pytest.approx(expected)


def test_poll_interval_refuses_a_rate_that_is_no_rate():
    for rate in (0, -1, float("nan")):
        with pytest.raises(ValueError, match="frequency_hz"):
            poll_interval(rate)


def test_async_packets_wait_off_the_loop_and_a_cancelled_iteration_ends_at_once():
    client, device = tyrn_client.TYRNClient.new_mock(timeout=5.0)

    async def main() -> tuple[list[float], float]:
        got: list[float] = []
        arrived = asyncio.Event()

        async def consume() -> None:
            async for p in async_packets(client):
                got.append(p.timestamp_seconds)
                arrived.set()

        consumer = asyncio.create_task(consume())
        for stamp in (1.0, 2.0, 3.0):
            # After the first, each packet is injected by this task while the consumer's read-out
            # found nothing and its worker waits: the loop runs on meanwhile.
            arrived.clear()
            wire.inject_telemetry(device, [wire.telemetry_values(timestamp=stamp)])
            await asyncio.wait_for(arrived.wait(), 10)
        start = time.monotonic()
        consumer.cancel()
        with pytest.raises(asyncio.CancelledError):
            await consumer
        return got, time.monotonic() - start

    with client:
        got, cancel_seconds = asyncio.run(main())
    assert got == [1, 2, 3]
    assert cancel_seconds < 1.0  # generous: nothing waits for the worker's wait to end


def longest_pause_of_a_ticking_thread(work) -> float:
    """Runs work() while another thread ticks every millisecond; the longest gap between ticks."""
    stamps: list[float] = []
    done = threading.Event()

    def tick() -> None:
        while not done.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        work()
    finally:
        done.set()
        ticker.join()
    return max(b - a for a, b in zip(stamps, stamps[1:]))


@needs_sim
def test_another_thread_keeps_running_while_the_iterator_waits():
    # One packet a second: the iterator waits about a second for each.
    with Simulator(frequency=1) as board, tyrn_client.TYRNClient(board.port, timeout=5.0) as client:
        iterator = packets(client)
        next(iterator)  # just after a packet: the next one is about a second away
        waiting = longest_pause_of_a_ticking_thread(lambda: next(iterator))
    # Generous: held for the whole wait, the ticker would pause about a second.
    assert waiting < 0.3


CONSUMER = """
import asyncio, sys
from tyrn import async_packets, packets
from tyrn_client import TYRNClient

async def consume(client):
    async for _ in async_packets(client):
        print("packet", flush=True)

with TYRNClient(sys.argv[1]) as client:
    try:
        if sys.argv[2] == "sync":
            for _ in packets(client):
                print("packet", flush=True)
        else:
            asyncio.run(consume(client))
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_ctrl_c_stops_the_iterator_while_it_waits(kind):
    # One packet, then silence: only Ctrl-C can end the iteration.
    with PtyBoard("flood", "1", keep_line=True) as board:
        process = subprocess.Popen(
            [sys.executable, "-c", CONSUMER, board.path, kind], stdout=subprocess.PIPE, text=True
        )
        try:
            ready, _, _ = select.select([process.stdout], [], [], 30)
            assert ready, "no packet arrived"
            assert process.stdout.readline() == "packet\n"
            process.send_signal(signal.SIGINT)
            out, _ = process.communicate(timeout=30)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    assert (process.returncode, out) == (0, "interrupted\n")


@needs_sim
def test_readme_asyncio_example_runs_and_prints_what_it_says(capsys):
    text = README.read_text(encoding="utf-8")
    section = text.split("### Telemetry without holding up the interpreter", 1)[1]
    match = re.search(r"```python\n(.*?)```", section, re.DOTALL)
    assert match, "the README's iterator section has no python block"
    exec(compile(match.group(1), "README asyncio example", "exec"), {"__name__": "readme_example"})
    assert capsys.readouterr().out == "100 packets; other tasks ran meanwhile: True\n"
