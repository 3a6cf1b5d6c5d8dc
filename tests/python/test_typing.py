"""The installed package is typed for its users: mypy finds the tyrn_client stub package
(PEP 561) beside the module, and holds a script to what the stubs promise."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

PROBES = Path(__file__).resolve().parent / "typing_probes"


def run_mypy(tmp_path: Path, *files: Path) -> subprocess.CompletedProcess[str]:
    # From an empty directory, so only the installed packages can answer for tyrn_client.
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         *map(str, files)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)


def test_assigning_the_optional_device_info_to_an_int_is_flagged(tmp_path):
    result = run_mypy(tmp_path, PROBES / "device_info_is_optional.py")
    assert result.returncode == 1, result.stdout + result.stderr
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1, result.stdout
    assert '"DeviceInfo | None"' in errors[0] and '"int"' in errors[0] and "[assignment]" in errors[0]


def test_a_script_catching_panic_exception_from_its_runtime_module_type_checks(tmp_path):
    result = run_mypy(tmp_path, PROBES / "panic_exception_is_caught.py")
    assert result.returncode == 0, result.stdout + result.stderr
