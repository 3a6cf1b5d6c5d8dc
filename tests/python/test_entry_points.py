"""Every function the interpreter calls in the module goes through the exception barrier of
src/extension/entry_point.h, so that no C++ exception reaches the interpreter. The barrier is
applied where a function is registered; this test keeps registrations from bypassing it."""
import re
from pathlib import Path

import pytest

SOURCES = Path(__file__).resolve().parents[2] / "src" / "extension"
BARRIER = "entry_point.h"
TABLE = re.compile(r"\b(PyMethodDef|PyGetSetDef|PyType_Slot)\s+(\w+)\[\]\s*=\s*\{(.*?)\n\};", re.S)
STRING = re.compile(r'"(?:\\.|[^"\\])*"')
COMMENT = re.compile(r"//[^\n]*")


def sources():
    if not SOURCES.is_dir():
        pytest.skip("the module's sources are not beside the tests")
    files = sorted(p for p in SOURCES.iterdir() if p.suffix in (".cpp", ".h") and p.name != BARRIER)
    return [(p.name, COMMENT.sub("", STRING.sub('""', p.read_text()))) for p in files]


def test_no_function_is_registered_by_a_cast():
    # A cast to void* or PyCFunction is how a function would enter a table unguarded.
    casts = [name for name, text in sources()
             if re.search(r"reinterpret_cast<\s*(void\s*\*|PyCFunction)\s*>", text)]
    assert casts == []


def test_table_entries_come_from_the_barrier_helpers():
    # The helpers are calls; a raw aggregate entry ({...}) could hold an unguarded function.
    raw = [f"{name}: {table}" for name, text in sources()
           for _, table, body in TABLE.findall(text) if "{" in body]
    assert raw == []
    # Every type's slot table is seen, so the check above cannot pass by missing them.
    unseen = [name for name, text in sources() if "PyType_Spec " in text
              and "PyType_Slot" not in [kind for kind, _, _ in TABLE.findall(text)]]
    assert unseen == []


def test_the_init_function_is_guarded():
    text = dict(sources())["module.cpp"]
    body = re.search(r"PyInit_tyrn_client\(void\)\s*\{(.*?)\n\}", text, re.S).group(1)
    assert "guarded<" in body
