"""Every entry point that takes objects, fed hostile objects: conversions that raise, lengths
that lie, huge ranges, subclasses of the built-in types, None where it is no default.

The entry points and their parameters are read from the classes themselves; each parameter
name maps to its conversion kind. A new method or attribute is therefore covered as soon as
it exists, and a parameter of a new kind fails `test_every_parameter_has_a_kind` until it is
added to KINDS.
"""
from __future__ import annotations

import inspect
import types
from dataclasses import dataclass
from typing import Any, Callable

import pytest

import wire
from tyrn_client import (CalibrationValues, DeviceConfig, DeviceInfo, DeviceProtocol,
                         MockDeviceHandle, TYRNClient, TYRNDataPacket)

RANGE = "out of range integral type conversion attempted"
IDENTITY = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
PACKET_PARAMETERS = list(inspect.signature(TYRNDataPacket).parameters)

# ---- Conversion kinds ------------------------------------------------------------------------

# Parameter and attribute name -> kind. `timeout` and `baud_rate` of the constructor take None
# as their default; elsewhere None is refused like any unsuitable value.
KINDS = {
    **{name: "text" for name in ("port_name", "log_path", "name", "firmware_version")},
    **{name: "flag" for name in ("realtime", "cancel_on_finish", "cancel_device", "block")},
    **{name: "float" for name in (
        "timeout", "timeout_seconds", "start_timeout_seconds", "apply_timeout_seconds",
        "collection_duration_seconds", "speed", *PACKET_PARAMETERS)},
    "baud_rate": "baud",
    "frequency": "u16",
    "identifier": "u16",
    "chunk_size": "u64",
    "id": "u64",
    **{name: "vector" for name in (
        "offsets", "accel_offsets", "gyro_offsets", "imu_accelerometer_offsets",
        "imu_gyroscope_offsets", "magnetometer_offsets")},
    **{name: "matrix" for name in (
        "scale_matrix", "accel_scale_matrix", "gyro_scale_matrix",
        "imu_accelerometer_scale_matrix", "imu_gyroscope_scale_matrix",
        "magnetometer_scale_matrix")},
    "protocol": "protocol",
    "payload": "payload",
    **{name: "any" for name in ("_exc_type", "_exc_value", "_traceback")},
}
OPTIONAL = {("TYRNClient", "__new__", "timeout"): "optional_float"}

# A value each kind accepts and that makes the operation end at once.
VALID = {
    "text": "/nonexistent/tyrn-hostile", "flag": False, "float": 0.0, "optional_float": None,
    "baud": None, "u16": 1, "u64": 1, "vector": [0.0, 0.0, 0.0], "matrix": IDENTITY,
    "protocol": DeviceProtocol.USB, "payload": b"", "any": None,
}

# The TypeError each kind raises for a value of the wrong type ({} is the type's name).
WRONG_TYPE = {
    "text": "'{}' object cannot be converted to 'str'",
    "flag": "'{}' object cannot be converted to 'bool'",
    "float": "must be real number, not {}",
    "optional_float": "must be real number, not {}",
    "baud": "'{}' object cannot be interpreted as an integer",
    "u16": "'{}' object cannot be interpreted as an integer",
    "u64": "'{}' object cannot be interpreted as an integer",
    "vector": "'{}' object cannot be converted to 'Sequence'",
    "matrix": "'{}' object cannot be converted to 'Sequence'",
    "payload": "'{}' object cannot be converted to 'Sequence'",
    "protocol": "'{}' object cannot be converted to 'DeviceProtocol'",
}

# ---- Entry points ----------------------------------------------------------------------------


@dataclass(frozen=True)
class EntryPoint:
    owner: str  # class name
    name: str  # method name, "__new__" for a constructor, or attribute name
    parameters: tuple[str, ...]
    invoke: Callable[[dict, dict[str, Any]], Any]  # (context, arguments) -> result

    def kind(self, parameter: str) -> str:
        return OPTIONAL.get((self.owner, self.name, parameter), KINDS.get(parameter, "?"))


def _method(cls, name):
    def invoke(context, arguments):
        target = {TYRNClient: context["client"], MockDeviceHandle: context["handle"]}.get(cls, cls)
        return getattr(target, name)(**arguments)
    return invoke


def _constructor(cls):
    return lambda context, arguments: cls(**arguments)


def _attribute(cls, name):
    def invoke(context, arguments):
        setattr(context[cls.__name__], name, arguments[name])
    return invoke


def entry_points() -> list[EntryPoint]:
    """Every constructor, method with parameters and writable attribute of the module."""
    points = []
    for cls in (TYRNClient, MockDeviceHandle, TYRNDataPacket):
        if cls.__text_signature__:
            names = tuple(inspect.signature(cls).parameters)
            points.append(EntryPoint(cls.__name__, "__new__", names, _constructor(cls)))
        for name, member in vars(cls).items():
            if not callable(getattr(cls, name)) or name.startswith("__") and name not in (
                    "__enter__", "__exit__"):
                continue
            names = tuple(p for p in inspect.signature(getattr(cls, name)).parameters
                          if p != "self")
            if names:
                points.append(EntryPoint(cls.__name__, name, names, _method(cls, name)))
    for cls in (DeviceInfo, DeviceConfig, CalibrationValues):
        for name, member in vars(cls).items():
            if isinstance(member, types.GetSetDescriptorType):
                points.append(EntryPoint(cls.__name__, name, (name,), _attribute(cls, name)))
    return points


ENTRY_POINTS = entry_points()
CASES = [(point, parameter) for point in ENTRY_POINTS for parameter in point.parameters]


def test_every_parameter_has_a_kind():
    unknown = [f"{p.owner}.{p.name}({q})" for p, q in CASES if p.kind(q) == "?"]
    assert unknown == []
    # The enumeration itself must see the whole surface.
    assert {f"{p.owner}.{p.name}" for p in ENTRY_POINTS} >= {
        "TYRNClient.__new__", "TYRNClient.new_mock", "TYRNClient.__exit__",
        "MockDeviceHandle.inject_response", "TYRNDataPacket.__new__", "DeviceConfig.protocol",
        "CalibrationValues.magnetometer_scale_matrix"}


# ---- Hostile objects -------------------------------------------------------------------------

class FloatRaises:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class IndexRaises:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class Lying:
    """A sequence whose __len__ answers `length` (a value or a callable) and whose items
    are `items`; __getitem__ raises IndexError past them."""

    def __init__(self, length, items=(0, 0, 0)):
        self.length, self.items = length, list(items)

    def __len__(self):
        return self.length() if callable(self.length) else self.length

    def __getitem__(self, index):
        if index >= len(self.items):
            raise IndexError("lying sequence exhausted")
        return self.items[index]


class LenRaises(Lying):
    def __init__(self, error):
        super().__init__(length=None)
        self.error = error

    def __len__(self):
        raise self.error


class ItemRaises(Lying):
    def __getitem__(self, index):
        raise RuntimeError("item boom")


def changing_length():
    """3 on the first call, 1000 afterwards."""
    calls = []
    return Lying(lambda: 3 if not calls.append(None) and len(calls) == 1 else 1000)


class ListLies(list):
    def __len__(self):
        return 2 ** 62


class StrSub(str):
    pass


class FloatSub(float):
    def __float__(self):
        raise AssertionError("a float's own value is used, not its __float__")


class IntSub(int):
    pass


class BytesSub(bytes):
    pass


# Outcomes.
OK = "accepted"
WRONG = "wrong type"


@dataclass(frozen=True)
class Raises:
    error: type[BaseException]
    message: str | None = None  # exact text, None when left to the interpreter or a library
    prefixed: bool = False  # a TypeError carrying the argument prefix, its cause the original


GROUPS = {
    "floats": ("float", "optional_float"),
    "integers": ("baud", "u16", "u64"),
    "arrays": ("vector", "matrix"),
    "sequences": ("vector", "matrix", "payload"),
}


def outcomes(**by_kind):
    """Kind -> outcome, groups expanded; unnamed kinds expect their wrong-type TypeError."""
    table = {"any": OK}
    for key, outcome in by_kind.items():
        for kind in GROUPS.get(key, (key,)):
            table[kind] = outcome
    return table


def length_error(required, got):
    return Raises(ValueError, f"expected a sequence of length {required} (got {got})")


HOSTILE = {
    "None": (lambda: None, outcomes(optional_float=OK, baud=OK)),
    "object()": (object, outcomes()),
    "__float__ raises TypeError": (
        lambda: FloatRaises(TypeError("float boom")),
        outcomes(floats=Raises(TypeError, "float boom", prefixed=True))),
    "__float__ raises ValueError": (
        lambda: FloatRaises(ValueError("float boom")),
        outcomes(floats=Raises(ValueError, "float boom"))),
    "__index__ raises TypeError": (
        lambda: IndexRaises(TypeError("index boom")),
        outcomes(floats=Raises(TypeError, "index boom", prefixed=True),
                 integers=Raises(TypeError, "index boom", prefixed=True))),
    "__index__ raises OverflowError": (
        lambda: IndexRaises(OverflowError("index boom")),
        outcomes(floats=Raises(OverflowError, "index boom"),
                 integers=Raises(OverflowError, "index boom"))),
    "items whose __float__ raises": (
        lambda: [FloatRaises(TypeError("float boom"))] * 3,
        outcomes(vector=Raises(TypeError, "float boom", prefixed=True),
                 matrix=length_error(9, 3),
                 payload=Raises(TypeError,
                                "'FloatRaises' object cannot be interpreted as an integer",
                                prefixed=True))),
    "__len__ raises TypeError": (
        lambda: LenRaises(TypeError("len boom")),
        # A length is only a hint to the payload, whose items are iterated.
        outcomes(arrays=Raises(TypeError, "len boom", prefixed=True), payload=OK)),
    "__len__ raises RuntimeError": (
        lambda: LenRaises(RuntimeError("len boom")),
        outcomes(sequences=Raises(RuntimeError, "len boom"))),
    "__len__ claims 2**62": (
        lambda: Lying(2 ** 62),
        outcomes(vector=length_error(3, 2 ** 62), matrix=length_error(9, 2 ** 62), payload=OK)),
    "list subclass whose __len__ claims 2**62": (
        lambda: ListLies([0, 0, 0]),
        outcomes(vector=length_error(3, 2 ** 62), matrix=length_error(9, 2 ** 62), payload=OK)),
    "__len__ claims more items than there are": (
        lambda: Lying(3, [0, 0]),
        outcomes(vector=Raises(IndexError, "lying sequence exhausted"),
                 matrix=length_error(9, 3), payload=OK)),
    "__len__ negative": (
        lambda: Lying(-1),
        outcomes(sequences=Raises(ValueError, "__len__() should return >= 0"))),
    "__len__ beyond Py_ssize_t": (
        lambda: Lying(2 ** 64),
        outcomes(sequences=Raises(OverflowError,
                                  "cannot fit 'int' into an index-sized integer"))),
    "__len__ not an int": (
        lambda: Lying("3"),
        outcomes(arrays=Raises(TypeError, "'str' object cannot be interpreted as an integer",
                               prefixed=True),
                 payload=OK)),
    "__len__ changes between calls": (
        changing_length, outcomes(vector=OK, matrix=length_error(9, 3), payload=OK)),
    "__getitem__ raises": (
        lambda: ItemRaises(3),
        outcomes(vector=Raises(RuntimeError, "item boom"), matrix=length_error(9, 3),
                 payload=Raises(RuntimeError, "item boom"))),
    "range(2**40)": (
        lambda: range(2 ** 40),
        outcomes(vector=length_error(3, 2 ** 40), matrix=length_error(9, 2 ** 40),
                 payload=Raises(OverflowError, RANGE))),
    "range(2**64)": (
        lambda: range(2 ** 64),
        outcomes(sequences=Raises(OverflowError, "Python int too large to convert to C ssize_t"))),
    "str subclass": (
        lambda: StrSub("abc"),
        outcomes(text=OK,
                 vector=Raises(TypeError, "must be real number, not str", prefixed=True),
                 matrix=length_error(9, 3),
                 payload=Raises(TypeError, "Can't extract `str` to `Vec`", prefixed=True))),
    "str with a lone surrogate": (
        lambda: "\ud800",
        outcomes(text=Raises(UnicodeEncodeError), vector=length_error(3, 1),
                 matrix=length_error(9, 1),
                 payload=Raises(TypeError, "Can't extract `str` to `Vec`", prefixed=True))),
    "float subclass": (lambda: FloatSub(0.0), outcomes(floats=OK)),
    "int subclass": (lambda: IntSub(0), outcomes(floats=OK, integers=OK)),
    "bytes subclass": (
        lambda: BytesSub(b"\0\0\0"), outcomes(vector=OK, matrix=length_error(9, 3), payload=OK)),
}

try:
    import numpy
except ImportError:  # the table runs without numpy too
    numpy = None
if numpy is not None:
    # Messages of numpy's own conversions are numpy's; only classes are checked.
    HOSTILE.update({
        "numpy float64": (lambda: numpy.float64(0.0), outcomes(
            floats=OK, integers=Raises(TypeError, prefixed=True))),
        "numpy int64": (lambda: numpy.int64(0), outcomes(floats=OK, integers=OK)),
        "numpy bool": (lambda: numpy.bool_(False), outcomes(
            flag=OK, floats=OK, integers=Raises(TypeError, prefixed=True))),
        "numpy array of 3 bytes": (lambda: numpy.zeros(3, dtype=numpy.uint8), outcomes(
            floats=Raises(TypeError, prefixed=True), integers=Raises(TypeError, prefixed=True),
            vector=OK, matrix=length_error(9, 3), payload=OK)),
    })


# ---- The table -------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def records():
    """One DeviceInfo, DeviceConfig and CalibrationValues, fetched from a mock device."""
    client, handle = TYRNClient.new_mock(timeout=0.01)
    with client:
        handle.inject_response(wire.CMD_GET_DEVICE_INFO, wire.device_info_payload(1, b"1.0"))
        handle.inject_response(wire.CMD_GET_DEVICE_CONFIG, wire.device_config_payload(b"n", 1, 1))
        handle.inject_response(wire.CMD_GET_CALIBRATION, wire.calibration_payload(range(36)))
        return {"DeviceInfo": client.get_device_info(2.0),
                "DeviceConfig": client.get_device_config(2.0),
                "CalibrationValues": client.get_calibration(2.0)}


def expected_outcome(table, kind, value):
    outcome = table.get(kind, WRONG)
    if outcome == WRONG:
        name = type(value).__name__
        return Raises(TypeError, WRONG_TYPE[kind].format(name), prefixed=True)
    return outcome


def attempt(point, parameter, value, records):
    """Calls `point` with `value` for `parameter` and valid values elsewhere; returns the
    exception raised (None when the call returned)."""
    arguments = {p: VALID[point.kind(p)] for p in point.parameters}
    arguments[parameter] = value
    client, handle = TYRNClient.new_mock(timeout=0.01)
    try:
        point.invoke({"client": client, "handle": handle, **records}, arguments)
    except BaseException as error:  # PanicException is no Exception
        return error
    finally:
        client.stop()
    return None


def mismatch(point, parameter, outcome, error):
    """Why `error` does not fit `outcome`, or None when it does."""
    where = f"{point.owner}.{point.name}({parameter})"
    if outcome == OK:
        # Accepted: the operation itself may still fail (no such port, no such log file).
        if error is None or type(error) is OSError:
            return None
        return f"{where}: accepted value raised {type(error).__name__}: {error}"
    if type(error) is not outcome.error:
        return f"{where}: expected {outcome.error.__name__}, got {error!r}"
    if outcome.prefixed:
        cause = error.__cause__
        if type(cause) is not TypeError or str(error) != f"argument '{parameter}': {cause}":
            return f"{where}: no argument prefix in {error!r} (cause {cause!r})"
        text = str(cause)
    else:
        if error.__cause__ is not None:
            return f"{where}: unexpected cause {error.__cause__!r}"
        text = str(error)
    if outcome.message is not None and text != outcome.message:
        return f"{where}: message {text!r}, expected {outcome.message!r}"
    if outcome.message is not None and len(error.args) != 1:
        return f"{where}: args {error.args!r}"
    return None


@pytest.mark.parametrize("hostile", list(HOSTILE))
def test_hostile_argument_at_every_parameter(hostile, records):
    make, table = HOSTILE[hostile]
    problems = []
    for point, parameter in CASES:
        kind = point.kind(parameter)
        value = make()
        outcome = expected_outcome(table, kind, value)
        before = getattr(records.get(point.owner), point.name, None)
        error = attempt(point, parameter, value, records)
        problem = mismatch(point, parameter, outcome, error)
        if problem is None and point.owner in records and error is not None:
            if getattr(records[point.owner], point.name) != before:
                problem = f"{point.owner}.{point.name}: a failed write changed the value"
        if problem:
            problems.append(problem)
    assert problems == []


def test_valid_values_are_accepted_everywhere(records):
    problems = [mismatch(p, q, OK, attempt(p, q, VALID[p.kind(q)], records)) for p, q in CASES]
    assert [p for p in problems if p] == []



@pytest.mark.parametrize("hostile", list(HOSTILE))
def test_protocol_comparison_takes_any_object(hostile):
    # Equality accepts any right operand: what it cannot compare is NotImplemented, and the
    # interpreter's fallback answers.
    value = HOSTILE[hostile][0]()
    equal, unequal = DeviceProtocol.USB == value, DeviceProtocol.USB != value
    if type(value).__module__ != "numpy":  # numpy answers for itself
        assert (equal, unequal) == (False, True)
