import ctypes
import importlib
import importlib.metadata
import subprocess
import sys
import textwrap

import pytest

import tyrn_client
from conftest import FREE_THREADED, panic_exception_class

CLASS_NAMES = [
    "TYRNClient",
    "MockDeviceHandle",
    "TYRNDataPacket",
    "DeviceProtocol",
    "DeviceInfo",
    "DeviceConfig",
    "CalibrationValues",
]


def test_module_attributes_are_the_classes_then_the_version_in_order():
    own = [name for name in vars(tyrn_client) if not (name.startswith("__") and name != "__version__")]
    assert own == CLASS_NAMES + ["__version__"]
    assert tyrn_client.__doc__ == ""


def test_version_is_the_same_in_the_module_and_the_package_metadata():
    assert tyrn_client.__version__ == importlib.metadata.version("tyrn_client") == "1.2.2"


def test_module_has_no_functions_and_no_panic_exception_attribute():
    assert not [v for v in vars(tyrn_client).values() if callable(v) and not isinstance(v, type)]
    assert not hasattr(tyrn_client, "PanicException")


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_classes_have_no_module_path(name):
    cls = getattr(tyrn_client, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert cls.__name__ == name


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_classes_cannot_be_changed_or_subclassed(name):
    cls = getattr(tyrn_client, name)
    with pytest.raises((TypeError, AttributeError)):
        cls.extra = 1
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_reimport_returns_the_same_module_object():
    module = tyrn_client
    del sys.modules["tyrn_client"]
    try:
        again = importlib.import_module("tyrn_client")
    finally:
        sys.modules["tyrn_client"] = module
    assert again is module
    assert again.TYRNClient is module.TYRNClient


def test_second_initialisation_returns_the_cached_module():
    init = ctypes.PyDLL(tyrn_client.__file__).PyInit_tyrn_client
    init.restype = ctypes.py_object
    assert init() is tyrn_client


def test_panic_exception_lives_in_its_own_runtime_module():
    panic = panic_exception_class()
    assert panic.__bases__ == (BaseException,)
    assert sys.modules["tyrn_client_runtime"].PanicException is panic
    assert panic.__module__ == "tyrn_client_runtime"


def test_import_in_a_sub_interpreter_raises_import_error():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no sub-interpreter runner")
    code = textwrap.dedent(
        """
        import sys
        try:
            import tyrn_client
        except ImportError as e:
            sys.modules['__main__'].outcome = 'ImportError: ' + str(e)
        else:
            sys.modules['__main__'].outcome = 'imported'
        with open(%r, 'w') as f:
            f.write(sys.modules['__main__'].outcome)
        """
    )
    import tempfile, os
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "outcome.txt")
        testcapi.run_in_subinterp(code % path)
        with open(path) as f:
            outcome = f.read()
    assert outcome.startswith("ImportError"), outcome


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded interpreter")
def test_import_keeps_the_gil_disabled():
    out = subprocess.run(
        [sys.executable, "-W", "error", "-c",
         "import sys, tyrn_client; print(sys._is_gil_enabled())"],
        capture_output=True, text=True, check=True,
    )
    assert out.stdout.strip() == "False", out.stderr


def test_only_the_init_function_is_exported():
    nm = subprocess.run(["nm", "-D", "--defined-only", tyrn_client.__file__],
                        capture_output=True, text=True)
    if nm.returncode != 0:
        pytest.skip("nm is not available")
    symbols = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_tyrn_client"]
