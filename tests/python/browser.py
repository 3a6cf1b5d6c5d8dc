"""Headless Chromium driven through selenium, and `tyrn dashboard` in a process of its own.

Debian's `chromium` and `chromium-driver` (tools/install_deps.sh installs them). Tests that
need them skip with the reason when they are missing, unless TYRN_REQUIRE_BROWSER is set
(the test command sets it), where a missing browser is a failure.
"""

from __future__ import annotations

import base64
import os
import select
import shutil
import signal
import subprocess
import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import pytest

REPO = Path(__file__).resolve().parents[2]
ARTEFACTS = REPO / "build" / "dashboard"
DRIVER_NAMES = ("chromedriver", "chromium-driver")
BROWSER_NAMES = ("chromium", "chromium-browser")
WINDOW = (1500, 1300)
# No sandbox: it needs a user namespace, which root lacks here.
FLAGS = (
    "--headless=new",
    "--no-sandbox",
    "--disable-dev-shm-usage",
    f"--window-size={WINDOW[0]},{WINDOW[1]}",
)


def _which(names: tuple[str, ...]) -> str | None:
    for name in names:
        found = shutil.which(name) or (f"/usr/bin/{name}" if os.access(f"/usr/bin/{name}", os.X_OK) else None)
        if found:
            return found
    return None


def missing() -> str | None:
    """Why the browser tests cannot run here, or None when they can."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is not installed (pip install selenium)"
    if _which(BROWSER_NAMES) is None:
        return "chromium is not installed (tools/install_deps.sh installs it)"
    if _which(DRIVER_NAMES) is None:
        return "chromium-driver is not installed (tools/install_deps.sh installs it)"
    return None


def require_browser() -> None:
    """Skips the calling test when there is no browser, or fails it where one is required."""
    reason = missing()
    if reason is None:
        return
    if os.environ.get("TYRN_REQUIRE_BROWSER"):
        pytest.fail(f"the browser tests must run here, but {reason}")
    pytest.skip(reason)


def start_browser() -> Any:
    """A headless Chromium under chromedriver, keeping the console's messages."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = _which(BROWSER_NAMES) or ""
    for flag in FLAGS:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # A sanitizer runtime preloaded into the tests must not reach the browser.
    env = {key: value for key, value in os.environ.items() if key not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    service = Service(executable_path=_which(DRIVER_NAMES), env=env)
    return webdriver.Chrome(options=options, service=service)


@contextmanager
def browser_session() -> Iterator[Any]:
    """A headless Chromium for the tests that use it (skipped or failed where there is none),
    ended on leaving."""
    require_browser()
    driver = start_browser()
    try:
        yield driver
    finally:
        driver.quit()


def console_errors(driver: Any) -> list[str]:
    """The console's error messages since the last call (warnings left out)."""
    return [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def wait_for(check: Any, timeout: float, what: str, interval: float = 0.2) -> Any:
    """Calls check() until it returns something true, and returns that; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {timeout:g} s (last value {value!r})")
        time.sleep(interval)


def screenshot(driver: Any, name: str) -> Path:
    """Saves what the page shows under build/dashboard/ (an artefact, not in the repository)."""
    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    path = ARTEFACTS / f"{name}.png"
    # The whole page, the side panels below the window's edge too.
    width, height = driver.execute_script(
        "return [document.documentElement.scrollWidth, document.documentElement.scrollHeight]"
    )
    clip = {"x": 0, "y": 0, "width": width, "height": height, "scale": 1}
    shot = driver.execute_cdp_cmd(
        "Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True, "clip": clip}
    )
    path.write_bytes(base64.b64decode(shot["data"]))
    return path


class DashboardProcess:
    """`tyrn dashboard ... --http-port 0` running in its own process; `url` once it serves."""

    def __init__(self, *args: str) -> None:
        self.args = [sys.executable, "-m", "tyrn", "dashboard", *args, "--http-port", "0"]
        self.process: subprocess.Popen[str] | None = None
        self.url = ""
        self.stderr = ""

    def start(self, timeout: float = 30.0) -> DashboardProcess:
        self.process = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.process.stdout is not None
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        line = self.process.stdout.readline() if ready else ""
        if not line.startswith("http://"):
            self.stop()
            raise AssertionError(f"no URL as the first line; got {line!r}, stderr: {self.stderr}")
        self.url = line.strip()
        return self

    def stop(self, timeout: float = 20.0) -> int:
        """Ends it with Ctrl-C's signal and returns its exit status."""
        assert self.process is not None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            _, self.stderr = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, self.stderr = self.process.communicate()
            raise AssertionError(f"the dashboard did not end within {timeout:g} s of SIGINT") from None
        return self.process.returncode


@contextmanager
def dashboard(*args: str) -> Iterator[DashboardProcess]:
    """A running dashboard; on leaving, it must end cleanly (status 130 for Ctrl-C's signal,
    no traceback)."""
    process = DashboardProcess(*args).start()
    try:
        yield process
    except BaseException:
        process.stop()
        raise
    status = process.stop()
    assert status == 128 + signal.SIGINT, process.stderr
    assert "Traceback" not in process.stderr, process.stderr
