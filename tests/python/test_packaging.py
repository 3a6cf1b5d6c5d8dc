"""The installed distribution's metadata: what a wheel tells pip and an index about itself."""

import importlib.metadata
import re
from pathlib import Path

import pytest

import tyrn_client

CMAKE_LISTS = Path(__file__).resolve().parents[2] / "CMakeLists.txt"


@pytest.fixture(scope="module")
def distribution() -> importlib.metadata.Distribution:
    return importlib.metadata.distribution("tyrn_client")


def test_the_version_is_the_one_in_the_cmake_project_line(distribution):
    if not CMAKE_LISTS.is_file():
        pytest.skip("the tests run outside the source tree")
    line = re.search(r"project\(tyrn_client VERSION ([0-9.]+)", CMAKE_LISTS.read_text())
    assert line, "no project(tyrn_client VERSION ...) line"
    assert distribution.version == tyrn_client.__version__ == line.group(1)


def test_the_apache_license_is_declared_and_carried(distribution):
    assert distribution.metadata["License-Expression"] == "Apache-2.0"
    assert distribution.metadata.get_all("License-File") == ["LICENSE"]
    carried = [f for f in distribution.files or [] if f.name == "LICENSE"]
    assert carried, "the license file is not among the installed files"
    text = carried[0].read_text()
    assert "Apache License" in text and "Version 2.0, January 2004" in text
    assert "END OF TERMS AND CONDITIONS" in text


def test_the_readme_is_the_long_description(distribution):
    assert distribution.metadata["Description-Content-Type"] == "text/markdown"
    assert distribution.metadata.get_payload().startswith("# tyrn_client\n")


@pytest.mark.parametrize(
    "classifier",
    [
        "Operating System :: POSIX :: Linux",
        *(f"Programming Language :: Python :: 3.{minor}" for minor in range(10, 15)),
        "Programming Language :: Python :: Free Threading :: 2 - Beta",
        "Programming Language :: Python :: Implementation :: CPython",
    ],
)
def test_the_classifiers_name_the_platform_and_the_supported_interpreters(distribution, classifier):
    assert classifier in distribution.metadata.get_all("Classifier")


def test_requires_python_is_the_oldest_classified_version(distribution):
    minors = [
        int(c.rsplit(".", 1)[1])
        for c in distribution.metadata.get_all("Classifier")
        if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)
    ]
    assert distribution.metadata["Requires-Python"] == f">=3.{min(minors)}"
