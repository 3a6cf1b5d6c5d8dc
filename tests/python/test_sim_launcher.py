"""The simulator launcher (tyrn.sim): starting, reporting, stopping and finding tyrn-sim."""

from __future__ import annotations

import pytest

import tyrn_client
from conftest import needs_sim
from tyrn.sim import Simulator, SimulatorError, find_sim


@needs_sim
def test_simulator_reports_fresh_status_while_running_and_a_final_one_after_stop():
    sim = Simulator(frequency=50)
    with sim:
        with tyrn_client.TYRNClient(sim.port) as client:
            assert client.get_device_info(timeout_seconds=2.0) is not None
            first = sim.status()
            assert client.get_device_config(timeout_seconds=2.0) is not None
            second = sim.status()
        assert first["commands"] == {"1": 1}
        assert second["commands"] == {"1": 1, "2": 1}
        assert second["slave_path"] == sim.port and second["config"]["frequency"] == 50
        status_path = sim.status_path
        final = sim.stop()
    assert final["commands"] == {"1": 1, "2": 1, "255": 1}  # leaving the client's block cancels
    assert sim.returncode == 0 and not sim.running()
    assert sim.status() == final  # after the end, the final report
    assert not status_path.exists()  # the temporary report went with the simulator


@needs_sim
def test_simulator_keeps_a_status_file_it_was_given(tmp_path):
    path = tmp_path / "report.json"
    with Simulator(status_file=path, extra_args=("--duration", "0.2")) as sim:
        report = sim.wait(timeout=60)
    assert report["profile"] == "rest" and path.exists()


@needs_sim
def test_simulator_that_refuses_its_options_raises_with_its_message():
    with pytest.raises(SimulatorError, match="unknown option '--bogus'"):
        Simulator(extra_args=("--bogus",)).start()


def test_find_sim_honours_TYRN_SIM_and_rejects_what_is_not_executable(tmp_path, monkeypatch):
    fake = tmp_path / "tyrn-sim"
    fake.write_text("#!/bin/sh\n")
    monkeypatch.setenv("TYRN_SIM", str(fake))
    with pytest.raises(SimulatorError, match="not an executable file"):
        find_sim()
    fake.chmod(0o755)
    assert find_sim() == str(fake)
