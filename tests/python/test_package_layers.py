"""The package's imports run one way: drivers import the domain, the domain imports the base,
nothing imports upward. Read from the source (every import, also those inside functions), so
it stays true without running any of it."""

from __future__ import annotations

import ast
from collections.abc import Iterator
from pathlib import Path

import pytest

import tyrn

PACKAGE = Path(tyrn.__file__).parent
BASE, DOMAIN, DRIVER, COMMAND_LINE = range(4)
# Every other module of tyrn is base. The command line may start the dashboard, never the
# other way round; other drivers stay apart.
LAYERS = {
    "calibration": DOMAIN,
    "recording": DOMAIN,
    "flight": DOMAIN,
    "dataset": DOMAIN,
    "dashboard": DRIVER,
    "bridge": DRIVER,
    "report": DRIVER,
    "cli": COMMAND_LINE,
    "__main__": COMMAND_LINE,
}


def modules() -> Iterator[tuple[str, Path]]:
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = path.relative_to(PACKAGE).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        yield ".".join(("tyrn", *parts)), path


def imports_of(module: str, path: Path) -> set[str]:
    """The tyrn modules (or names within them) that the source imports."""
    package = module.split(".") if path.name == "__init__.py" else module.split(".")[:-1]
    found: set[str] = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = ".".join(package[: len(package) - node.level + 1]) if node.level else ""
            source = ".".join(part for part in (base, node.module) if part)
            found.add(source)
            # `from .. import cli` imports a module by its name.
            found.update(f"{source}.{alias.name}" for alias in node.names)
    return {name for name in found if name == "tyrn" or name.startswith("tyrn.")}


def layer_of(module: str) -> tuple[int, str]:
    top = module.split(".")[1] if "." in module else ""
    return LAYERS.get(top, BASE), top


def upward(module: str, imported: str) -> bool:
    (own, own_top), (its, its_top) = layer_of(module), layer_of(imported)
    return its > own or (its == own == DRIVER and its_top != own_top)


def test_no_module_imports_a_layer_above_its_own_or_another_driver():
    wrong = sorted(
        f"{module} imports {imported}"
        for module, path in modules()
        for imported in imports_of(module, path)
        if upward(module, imported)
    )
    assert wrong == []


@pytest.mark.parametrize(
    ("module", "imported", "is_upward"),
    [
        ("tyrn.cli.calibrate", "tyrn.calibration", False),  # seen through `from ..calibration import`
        ("tyrn.dashboard.calibration", "tyrn.calibration", False),
        ("tyrn.calibration.magnetometer_fit", "tyrn._native", False),  # seen through `from .. import _native`
        ("tyrn.cli.dashboard", "tyrn.dashboard.app", False),
    ],
)
def test_the_reading_of_imports_sees_relative_and_lazy_ones(module, imported, is_upward):
    path = dict(modules())[module]
    assert imported in imports_of(module, path)
    assert upward(module, imported) == is_upward


@pytest.mark.parametrize(
    ("module", "imported"),
    [
        ("tyrn.dashboard.recording", "tyrn.cli.record"),
        ("tyrn.calibration.flow", "tyrn.dashboard.board"),
        ("tyrn.signals", "tyrn.cli.common"),
        ("tyrn.boards", "tyrn.recording.schema"),
        ("tyrn.bridge.server", "tyrn.dashboard.hub"),
    ],
)
def test_imports_that_run_upward_are_told_apart(module, imported):
    assert upward(module, imported)
