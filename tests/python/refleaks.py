"""pytest plugin: a reference-leak check in the manner of CPython's own `-R` option.

    python -m pytest -p refleaks --refleaks=3:3 test_x.py    (a --with-pydebug interpreter)

Each test runs WARMUPS + RUNS times in a row. After every run the interpreter's caches are
cleared, garbage is collected, and the total reference count and the number of allocated
memory blocks are read. A test leaks when every one of the last RUNS runs raised a count:
warm-up runs fill caches and free lists, and a single run's noise is ignored. A test that
leaked is measured once more, and fails, with the deltas in its report, only if it leaks
again; the terminal summary gives the totals.
"""
from __future__ import annotations

import gc
import linecache
import re
import shutil
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from _pytest.runner import runtestprotocol


def pytest_addoption(parser):
    parser.addoption("--refleaks", metavar="WARMUPS:RUNS", default=None,
                     help="run each test WARMUPS+RUNS times and fail it when every one of "
                          "the last RUNS runs leaks references or memory blocks")


def pytest_configure(config):
    setting = config.getoption("--refleaks")
    if not setting:
        return
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("--refleaks needs a debug interpreter (--with-pydebug)")
    warmups, runs = (int(part) for part in setting.split(":"))
    if warmups < 1 or runs < 1:
        raise pytest.UsageError("--refleaks needs at least one warm-up and one counted run")
    config.pluginmanager.register(LeakChecker(warmups, runs), "refleak-checker")


def _interned_immortal() -> int:
    try:
        return sys.getunicodeinternedsize(_only_immortal=True)
    except (AttributeError, TypeError):
        return 0


def counts() -> tuple[int, int]:
    """(total references, allocated blocks) with the caches that grow on their own cleared."""
    sys._clear_type_cache()
    re.purge()
    linecache.clearcache()
    for _ in range(3):
        gc.collect()
    # Interned strings become immortal and stay allocated; they are not a leak.
    return sys.gettotalrefcount(), sys.getallocatedblocks() - _interned_immortal()


def leaks(deltas: list[int]) -> bool:
    # [3, 0, 0] or [8, -8, 1] are noise; [5, 5, 6] or [10, 1, 1] are leaks.
    return all(delta >= 1 for delta in deltas)


@dataclass
class LeakChecker:
    warmups: int
    runs: int
    checked: int = 0
    leaking: dict[str, tuple[list[int], list[int]]] = field(default_factory=dict)
    total_refs: int = 0
    total_blocks: int = 0

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_protocol(self, item, nextitem):
        item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
        ref_deltas, block_deltas, reports = self.measure(item, nextitem)
        if len(ref_deltas) == self.runs and (leaks(ref_deltas) or leaks(block_deltas)):
            # As CPython's test runner does, a test that leaked is measured once more before
            # it counts: in a long session a lazily grown cache (of the threading module,
            # say) can rise in every counted run of the first test that reaches it.
            ref_deltas, block_deltas, reports = self.measure(item, nextitem)
        if len(ref_deltas) == self.runs:
            self.checked += 1
            self.total_refs += sum(ref_deltas)
            self.total_blocks += sum(block_deltas)
            if leaks(ref_deltas) or leaks(block_deltas):
                self.leaking[item.nodeid] = (ref_deltas, block_deltas)
                for report in reports:
                    if report.when == "call":
                        report.outcome = "failed"
                        report.longrepr = (f"leaked references {ref_deltas}, "
                                           f"memory blocks {block_deltas} "
                                           f"over {self.runs} runs")
        for report in reports:
            item.ihook.pytest_runtest_logreport(report=report)
        item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
        return True

    def measure(self, item, nextitem) -> tuple[list[int], list[int], list]:
        """Runs the test WARMUPS + RUNS times; the reference and block deltas of the counted
        runs (fewer when a run failed or skipped) and the last run's reports."""
        # Whatever lives now stays out of the collector's way: collections during the runs
        # below then only look at objects the runs made, which keeps the check fast.
        gc.collect()
        gc.freeze()
        ref_deltas: list[int] = []
        block_deltas: list[int] = []
        previous = None
        reports: list = []
        for run in range(self.warmups + self.runs):
            item._report_sections.clear()  # captured output would pile up across runs
            reports = runtestprotocol(item, nextitem=nextitem, log=False)
            if any(report.failed or report.skipped for report in reports):
                break  # a failure or skip is reported as it is, without counting
            if run + 1 < self.warmups:
                continue  # only the last warm-up serves as a baseline
            current = counts()
            if previous is not None:
                ref_deltas.append(current[0] - previous[0])
                block_deltas.append(current[1] - previous[1])
            previous = current
        return ref_deltas, block_deltas, reports

    @pytest.fixture
    def tmp_path(self):
        # pytest's tmp_path depends on a session-scoped fixture, which keeps one finalizer
        # per use until the session ends: that would read as a leak in every run.
        path = Path(tempfile.mkdtemp(prefix="refleaks-"))
        yield path
        shutil.rmtree(path, ignore_errors=True)

    def pytest_terminal_summary(self, terminalreporter):
        write = terminalreporter.write_line
        write(f"reference leak check: {self.checked} tests run {self.warmups}+{self.runs} "
              f"times; leaking tests: {len(self.leaking)}")
        leaked_refs = sum(sum(r) for r, _ in self.leaking.values())
        leaked_blocks = sum(sum(b) for _, b in self.leaking.values())
        write(f"leaked references: {leaked_refs}; leaked blocks: {leaked_blocks} "
              f"(all counted runs together: references {self.total_refs:+d}, "
              f"blocks {self.total_blocks:+d})")
        for nodeid, (refs, blocks) in self.leaking.items():
            write(f"  {nodeid}: references {refs}, blocks {blocks}")
