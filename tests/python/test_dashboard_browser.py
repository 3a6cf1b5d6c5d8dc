"""The dashboard's page in headless Chromium, against `tyrn dashboard --sim`.

Each test reads what the page shows: the text of its panels and the data its charts hold.
Every page must load without an error on the console. A screenshot of each run is kept under
build/dashboard/.
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from typing import Any

import pytest

pytest.importorskip("aiohttp", reason="the dashboard extra is not installed")

import browser  # noqa: E402
from browser import console_errors, dashboard, screenshot, wait_for  # noqa: E402
from conftest import needs_sim  # noqa: E402

pytestmark = needs_sim

# Generous: the page, the simulator and the browser share a small, busy machine.
TIMEOUT = 60.0


@pytest.fixture(scope="module")
def driver() -> Iterator[Any]:
    browser.require_browser()
    driver = browser.start_browser()
    try:
        yield driver
    finally:
        driver.quit()


def open_page(driver: Any, url: str) -> None:
    # The previous test's page, its server gone, keeps trying to reconnect: leave it for a
    # blank page first, so that what it says is forgotten with the rest.
    driver.get("about:blank")
    console_errors(driver)
    driver.get(url)
    wait_for(lambda: driver.execute_script("return document.readyState") == "complete", TIMEOUT, "page loaded")


def plotted(driver: Any, plot: str) -> list[tuple[float, float]]:
    """The (board time, value) points that the plot draws now."""
    points = driver.execute_script("const data = window.tyrnCharts()[arguments[0]].data; return [data[0], data[1]];", plot)
    return [(t, v) for t, v in zip(*points) if v is not None]


def points_per_second(points: list[tuple[float, float]]) -> float:
    return len(points) / (points[-1][0] - points[0][0])


def board_corners(driver: Any) -> list[list[float]]:
    return driver.execute_script("return window.tyrnAttitudeCorners();")  # type: ignore[no-any-return]


def text(driver: Any, element_id: str) -> str:
    return driver.find_element("id", element_id).text  # type: ignore[no-any-return]


def test_the_page_shows_the_board_and_the_altitude_climbs(driver):
    with dashboard("--sim", "--profile", "flight") as run:
        open_page(driver, run.url)
        wait_for(lambda: text(driver, "device-name") == "TYRN sim", TIMEOUT, "the board's name in the header")
        assert text(driver, "device-field-firmware") == "1.0.0"
        assert "connected" in text(driver, "link-state")
        from selenium.webdriver.support.ui import Select

        Select(driver.find_element("id", "window")).select_by_value("60")
        # The flight profile sits on the pad for two seconds, then climbs for about ten; a page
        # that opens later starts with the last 30 s, so it sees the climb however slow the start.
        wait_for(lambda: any(t > 8 for t, _ in plotted(driver, "altitude")), TIMEOUT, "the climb in the plot")
        climb = [(t, v) for t, v in plotted(driver, "altitude") if 3 < t < 8]
        assert len(climb) > 10 and climb[-1][1] - climb[0][1] > 100, climb
        assert all(b[1] >= a[1] for a, b in zip(climb, climb[1:])), climb
        newest = plotted(driver, "altitude")[-1][0]
        wait_for(lambda: plotted(driver, "altitude")[-1][0] > newest + 1, TIMEOUT, "the plot moves on")
        # Each window draws the server's points for it: at most two a run of 1/300 of the window.
        assert points_per_second(plotted(driver, "altitude")) <= 2 * 300 / 60 + 1
        Select(driver.find_element("id", "window")).select_by_value("10")
        wait_for(lambda: points_per_second(plotted(driver, "altitude")) > 30, TIMEOUT, "the 10 s window's finer points")
        wait_for(lambda: text(driver, "health-rate") not in ("–", "0"), TIMEOUT, "packets per second")
        screenshot(driver, "flight")
        assert console_errors(driver) == []


def flight_events(driver: Any) -> list[tuple[str, float]]:
    """The events the flight strip lists: (name, board seconds)."""
    items = driver.execute_script(
        "return [...document.querySelectorAll('#flight-events li')].map((li) => [...li.children].map((c) => c.textContent));"
    )
    return [(name, float(time.removesuffix(" s"))) for name, time in items]


def test_the_flights_events_reach_the_page_as_they_happen_and_are_marked_on_the_plots(driver):
    with dashboard("--sim", "--profile", "flight") as run:
        open_page(driver, run.url)
        # The simulator lifts off 2 s after it starts, burns for 2 s and reaches its apogee
        # 11.1 s after liftoff; the deployment at the apogee and the landing come much later.
        wait_for(lambda: len(flight_events(driver)) >= 3, TIMEOUT, "liftoff, burnout and apogee listed")
        events = dict(flight_events(driver))
        assert list(events)[:3] == ["liftoff", "burnout", "apogee"]
        assert events["burnout"] - events["liftoff"] == pytest.approx(2.0, abs=0.3)
        assert events["apogee"] - events["liftoff"] == pytest.approx(11.1, abs=0.3)
        assert text(driver, "flight-phase") == "descent"
        for plot in ("altitude", "velocity"):
            wait_for(
                lambda: driver.execute_script("return window.tyrnEventMarks()[arguments[0]];", plot)[:3]
                == ["liftoff", "burnout", "apogee"],
                TIMEOUT,
                f"the events marked on the {plot} plot",
            )
        screenshot(driver, "flight-events")
        assert console_errors(driver) == []


def test_the_attitude_view_turns_with_a_tumbling_board(driver):
    with dashboard("--sim", "--profile", "tumble") as run:
        open_page(driver, run.url)
        wait_for(lambda: "q = (" in text(driver, "attitude-text"), TIMEOUT, "a first attitude")
        before = board_corners(driver)
        wait_for(lambda: board_corners(driver) != before, TIMEOUT, "the board model turns")
        coverage = wait_for(lambda: text(driver, "coverage").rstrip("%").isdigit() and text(driver, "coverage"),
                            TIMEOUT, "a coverage figure")
        assert 0 < int(coverage.rstrip("%")) <= 100
        screenshot(driver, "tumble")
        assert console_errors(driver) == []


def test_the_calibration_button_is_cancelled_safely_then_calibrates_the_board(driver):
    from tyrn.sim import Simulator

    with Simulator(profile="tumble") as sim, dashboard(sim.port) as run:
        open_page(driver, run.url)
        wait_for(lambda: text(driver, "device-name") == "TYRN sim", TIMEOUT, "the board's name")
        duration = driver.find_element("id", "calibration-duration")
        button = driver.find_element("id", "calibrate")

        # Cancelled while collecting: the board gets its calibration back.
        duration.clear()
        duration.send_keys("60")
        button.click()
        wait_for(lambda: "readings" in text(driver, "calibration-progress"), TIMEOUT, "the collection's progress")
        assert "coverage" not in text(driver, "calibration-progress")  # one figure: the sphere's caption
        assert button.text == "Cancel"
        button.click()
        wait_for(lambda: button.text == "Calibrate", TIMEOUT, "the run ends")
        said = text(driver, "calibration-result")
        assert "Stopped from the page." in said and "The board holds its previous calibration again" in said
        neutral = sim.status()["calibration"]["magnetometer_offsets"]
        assert neutral == [0.0, 0.0, 0.0]  # the simulator's own, kept through the run

        # A whole run: applied, read back, judged.
        duration.clear()
        duration.send_keys("4")
        button.click()
        wait_for(lambda: "The board accepted the calibration" in text(driver, "calibration-result"), TIMEOUT,
                 "the calibration applied")
        said = text(driver, "calibration-result")
        assert "Field length spread:" in said and "Coverage:" in said
        # The sphere is redrawn, and its caption with it, only while it is in sight; the
        # calibration log growing above it can push it out.
        driver.execute_script("document.getElementById('sphere').scrollIntoView()")
        wait_for(lambda: "Corrected readings" in text(driver, "sphere-source"), TIMEOUT, "the corrected readings")
        judged = re.search(r"Coverage: +(\d+%)", said)
        assert judged is not None and text(driver, "coverage") == judged[1]
        # The offsets, and the matrix a row a line: each row whole on one line, and in sight.
        rows = driver.execute_script(
            "const box = document.getElementById('calibration-result');"
            "return [...box.querySelectorAll('.numbers')].map((line) => {"
            "  const range = document.createRange(); range.selectNodeContents(line);"
            "  return [line.textContent, range.getClientRects().length, range.getBoundingClientRect().right"
            "    <= box.getBoundingClientRect().right]; });"
        )
        assert all(drawn == 1 and inside for _, drawn, inside in rows), rows
        matrices = [text for text, _, _ in rows if text.lstrip().startswith("A = [")]
        assert matrices and sum(text.endswith(";") for text, _, _ in rows) == 2 * len(matrices), rows
        applied = sim.status()["calibration"]["magnetometer_offsets"]
        true_offset = sim.status()["hard_iron_offset"]
        assert all(abs(a - b) < 1.0 for a, b in zip(applied, true_offset)), (applied, true_offset)
        screenshot(driver, "calibration")
        assert console_errors(driver) == []
