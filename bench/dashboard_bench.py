#!/usr/bin/env python3
"""What `tyrn dashboard` costs: the server's CPU, and the page's frame time in headless Chromium.

A simulated board sends telemetry at --frequency (1,000 packets/s by default, tumbling, so
every view changes); `tyrn dashboard PORT` shows it. The server's CPU time is read from
/proc over a measured span, first with no page open, then with --pages pages open in
headless Chromium (Debian's chromium and chromium-driver). Meanwhile the first page records
the time between its animation frames (requestAnimationFrame) and how long each of its
redraws took.

    python bench/dashboard_bench.py [--frequency 1000] [--pages 2] [--seconds 20]

With --events, it measures instead what finding the flight's events live costs the server:
a board flying again and again (the flight profile) is shown with the live detection on and
off (--no-events) in turn, no page open, --rounds times each, each span once the detection's
window of the last 60 s is full.

    python bench/dashboard_bench.py --events [--frequency 1000] [--seconds 20] [--rounds 2]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import platform
import subprocess
import sys
import time
from typing import Any

from tyrn.sim import Simulator

# The browser helpers of the Python tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import browser  # noqa: E402
from process_cpu import cpu_share  # noqa: E402

RECORD_FRAMES = """
window.benchFrames = [];
window.benchLongTasks = [];
for (const kind of Object.keys(window.tyrnDrawTimes)) window.tyrnDrawTimes[kind].length = 0;
const next = window.requestAnimationFrame.bind(window);
const tick = (t) => { window.benchFrames.push(t); next(tick); };
next(tick);
new PerformanceObserver((list) => {
  for (const entry of list.getEntries()) window.benchLongTasks.push(entry.duration);
}).observe({ type: "longtask" });
"""


def descendants(root: int) -> list[int]:
    """The processes below `root` in the process tree."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def browser_threads(driver_pid: int) -> dict[str, list[str]]:
    """/proc stat paths of the browser's renderer main threads, whole renderers, and GPU process."""
    found: dict[str, list[str]] = {"renderer main threads": [], "renderer processes": [], "GPU process": []}
    for pid in descendants(driver_pid):
        try:
            with open(f"/proc/{pid}/cmdline") as cmdline:
                kind = cmdline.read()
        except OSError:
            continue
        if "--type=renderer" in kind:
            found["renderer processes"].append(f"/proc/{pid}/stat")
            # The main thread (script, style, layout) is the one whose id is the process's.
            found["renderer main threads"].append(f"/proc/{pid}/task/{pid}/stat")
        elif "--type=gpu-process" in kind:
            found["GPU process"].append(f"/proc/{pid}/stat")
    return found


def cpu_of(paths: list[str]) -> float:
    total = 0.0
    for path in paths:
        with open(path) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


def summary(values: list[float]) -> str:
    return (
        f"median {percentile(values, 0.5):6.1f}  p95 {percentile(values, 0.95):6.1f}  "
        f"p99 {percentile(values, 0.99):6.1f}  max {max(values, default=float('nan')):6.1f} ms"
    )


# The live detection analyses the last 60 s: measured once its window is full, at its dearest.
FULL_WINDOW_SECONDS = 62.0


def events_cost(frequency: int, seconds: float, rounds: int) -> None:
    """The server's CPU with the live detection on and off, measured in turn."""
    shares: dict[str, list[float]] = {"on": [], "off": []}
    # Each flight takes some 36 s: the spans see every phase, events found and not.
    with Simulator(profile="flight", frequency=frequency, extra_args=["--repeat", "38"]) as sim:
        for _ in range(rounds):
            for mode, extra in (("on", []), ("off", ["--no-events"])):
                server = subprocess.Popen(
                    [sys.executable, "-m", "tyrn", "dashboard", sim.port, "--http-port", "0", *extra],
                    stdout=subprocess.PIPE,
                    stderr=subprocess.DEVNULL,
                    text=True,
                )
                try:
                    assert server.stdout is not None
                    server.stdout.readline()
                    time.sleep(FULL_WINDOW_SECONDS)
                    shares[mode].append(cpu_share(server.pid, seconds))
                finally:
                    server.terminate()
                    server.wait()
                print(f"server, {frequency} packets/s, no page, live events {mode:3}: "
                      f"{shares[mode][-1]:6.1%} of a core")
    for mode, values in shares.items():
        print(f"live events {mode:3}: mean {sum(values) / len(values):6.1%} of a core over {len(values)} spans")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frequency", type=int, default=1000, help="packets per second (default 1000)")
    parser.add_argument("--pages", type=int, default=2, help="pages open while measuring (default 2)")
    parser.add_argument("--seconds", type=float, default=20.0, help="length of each measured span")
    parser.add_argument("--events", action="store_true", help="the cost of the live events instead (no page)")
    parser.add_argument("--rounds", type=int, default=2, help="with --events: spans of each mode (default 2)")
    args = parser.parse_args()
    if args.events:
        print(f"{platform.python_implementation()} {platform.python_version()}, {os.cpu_count()} cores, "
              f"load average {os.getloadavg()[0]:.1f} at the start")
        events_cost(args.frequency, args.seconds, args.rounds)
        print(f"load average {os.getloadavg()[0]:.1f} at the end")
        return
    reason = browser.missing()
    if reason is not None:
        sys.exit(f"dashboard_bench: {reason}")

    print(f"{platform.python_implementation()} {platform.python_version()}, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f} at the start")
    with Simulator(profile="tumble", frequency=args.frequency) as sim:
        server = subprocess.Popen(
            [sys.executable, "-m", "tyrn", "dashboard", sim.port, "--http-port", "0"],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        assert server.stdout is not None
        url = server.stdout.readline().strip()
        driver: Any = None
        try:
            time.sleep(2)
            idle = cpu_share(server.pid, args.seconds)
            print(f"server, {args.frequency} packets/s, no page:      {idle:6.1%} of a core")

            driver = browser.start_browser()
            driver.get(url)
            for _ in range(args.pages - 1):
                driver.switch_to.new_window("window")
                driver.get(url)
            driver.switch_to.window(driver.window_handles[0])
            time.sleep(5)  # the pages build their plots and fill their windows
            driver.execute_script(RECORD_FRAMES)
            threads = browser_threads(driver.service.process.pid)
            browser_before = {kind: cpu_of(paths) for kind, paths in threads.items()}
            span = time.monotonic()
            busy = cpu_share(server.pid, args.seconds)
            span = time.monotonic() - span
            browser_cpu = {kind: (cpu_of(paths) - browser_before[kind]) / span for kind, paths in threads.items()}
            frames: list[float] = driver.execute_script("return window.benchFrames")
            draws: dict[str, list[float]] = driver.execute_script("return window.tyrnDrawTimes")
            long_tasks: list[float] = driver.execute_script("return window.benchLongTasks")
            lost = driver.find_element("id", "health-lost").text
            rate = driver.find_element("id", "health-rate").text
        finally:
            if driver is not None:
                driver.quit()
            server.terminate()
            server.wait()

    deltas = [b - a for a, b in zip(frames, frames[1:])]
    print(f"server, {args.frequency} packets/s, {args.pages} pages open: {busy:6.1%} of a core "
          f"(the page shows {rate} packets/s, lost {lost} frames)")
    print(f"page frame time over {len(deltas)} frames: {summary(deltas)}; "
          f"{sum(d > 1000 / 60 + 1 for d in deltas)} frames over 16.7 ms")
    for kind, times in draws.items():
        print(f"  redraw of {kind:8} ({len(times):4} of them): {summary(times)}")
    print(f"  long tasks (> 50 ms): {len(long_tasks)}")
    # CPU time does not grow when other programs hold the cores, unlike the times above.
    for kind, share in browser_cpu.items():
        print(f"browser CPU, {kind} ({len(threads[kind])}): {share:6.1%} of a core, "
              f"{share * 1000 / 60 / args.pages:5.2f} ms per page per 1/60 s")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
