"""Conversion of arguments by kind: what each accepts, and the class and message of
each failure. Hostile objects at every parameter: test_hostile_arguments.py."""
import pytest

import wire
from tyrn_client import DeviceProtocol, TYRNClient

RANGE = "out of range integral type conversion attempted"
IDENTITY = [1, 0, 0, 0, 1, 0, 0, 0, 1]
MISSING_PORT = "/nonexistent/tyrn-port"


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IndexOnly:
    """__index__ without __int__ or __float__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatRaises:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        # A fresh exception each time: one raised again keeps growing its traceback.
        raise type(self.error)(*self.error.args)


class LyingSequence:
    """Claims `length` items but yields only `real` of them."""

    def __init__(self, length, real):
        self.length, self.real = length, real

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        if index >= self.real:
            raise IndexError("sequence index out of range")
        return 1.0


def mag(offsets, matrix=IDENTITY):
    return lambda c, h: c.set_magnetometer_calibration(offsets, matrix, timeout_seconds=0)


def config(name="n", frequency=1, protocol=DeviceProtocol.USB):
    return lambda c, h: c.set_device_config(name, frequency, protocol, timeout_seconds=0)


def cancel(timeout):
    return lambda c, h: c.cancel(timeout_seconds=timeout)


def inject(identifier, payload):
    return lambda c, h: h.inject_response(identifier, payload)


def stream(**kwargs):
    kwargs.setdefault("log_path", "/nonexistent.log")
    kwargs.setdefault("start_timeout_seconds", 0.0)
    return lambda c, h: c.start_mock_log_stream(**kwargs)


# (call, exception class, exact message, argument whose prefix it carries or None)
FAILURES = [
    # text
    (lambda c, h: TYRNClient(1), TypeError,
     "argument 'port_name': 'int' object cannot be converted to 'str'", "port_name"),
    (config(name=b"n"), TypeError,
     "argument 'name': 'bytes' object cannot be converted to 'str'", "name"),
    # flag
    (lambda c, h: c.get_data_packets(block=1), TypeError,
     "argument 'block': 'int' object cannot be converted to 'bool'", "block"),
    (lambda c, h: c.stop_mock_log_stream(cancel_device=0), TypeError,
     "argument 'cancel_device': 'int' object cannot be converted to 'bool'", "cancel_device"),
    (stream(realtime="yes"), TypeError,
     "argument 'realtime': 'str' object cannot be converted to 'bool'", "realtime"),
    (stream(cancel_on_finish=1.0), TypeError,
     "argument 'cancel_on_finish': 'float' object cannot be converted to 'bool'",
     "cancel_on_finish"),
    # float
    (cancel("1"), TypeError, "argument 'timeout_seconds': must be real number, not str",
     "timeout_seconds"),
    (lambda c, h: TYRNClient(MISSING_PORT, timeout="1"), TypeError,
     "argument 'timeout': must be real number, not str", "timeout"),
    (stream(speed=[1.0]), TypeError, "argument 'speed': must be real number, not list", "speed"),
    (cancel(2 ** 2000), OverflowError, "int too large to convert to float", None),
    # optional baud rate
    (lambda c, h: TYRNClient(MISSING_PORT, baud_rate=2 ** 32), OverflowError, RANGE, None),
    (lambda c, h: TYRNClient(MISSING_PORT, baud_rate=-1), OverflowError, RANGE, None),
    (lambda c, h: TYRNClient(MISSING_PORT, baud_rate=9600.0), TypeError,
     "argument 'baud_rate': 'float' object cannot be interpreted as an integer", "baud_rate"),
    (lambda c, h: TYRNClient(MISSING_PORT, baud_rate="9600"), TypeError,
     "argument 'baud_rate': 'str' object cannot be interpreted as an integer", "baud_rate"),
    # 16-bit numbers
    (inject(70000, b""), OverflowError, RANGE, None),
    (inject(-1, b""), OverflowError, RANGE, None),
    (config(frequency=65536), OverflowError, RANGE, None),
    (config(frequency=1.5), TypeError,
     "argument 'frequency': 'float' object cannot be interpreted as an integer", "frequency"),
    # count
    (stream(chunk_size=-1), OverflowError, None, None),
    (stream(chunk_size=2 ** 64), OverflowError, None, None),
    (stream(chunk_size="8"), TypeError,
     "argument 'chunk_size': 'str' object cannot be interpreted as an integer", "chunk_size"),
    # vector and matrix
    (mag([1.0, 2.0]), ValueError, "expected a sequence of length 3 (got 2)", None),
    (mag([0, 0, 0], [[1, 0, 0], [0, 1, 0], [0, 0, 1]]), ValueError,
     "expected a sequence of length 9 (got 3)", None),
    (mag([0, 0, 0], IDENTITY + [0]), ValueError, "expected a sequence of length 9 (got 10)", None),
    (mag(5), TypeError, "argument 'offsets': 'int' object cannot be converted to 'Sequence'",
     "offsets"),
    (mag({0: 1.0, 1: 2.0, 2: 3.0}), TypeError,
     "argument 'offsets': 'dict' object cannot be converted to 'Sequence'", "offsets"),
    (mag(x for x in range(3)), TypeError,
     "argument 'offsets': 'generator' object cannot be converted to 'Sequence'", "offsets"),
    (mag([1, "a", 3]), TypeError, "argument 'offsets': must be real number, not str", "offsets"),
    (mag([0, 0, 0], [1] * 8 + [None]), TypeError,
     "argument 'scale_matrix': must be real number, not NoneType", "scale_matrix"),
    (mag(LyingSequence(2, 3)), ValueError, "expected a sequence of length 3 (got 2)", None),
    (mag([0, FloatRaises(ValueError("inner")), 0]), ValueError, "inner", None),
    (lambda c, h: c.set_imu_calibration([0] * 3, IDENTITY, [0] * 3, [0] * 3, timeout_seconds=0),
     ValueError, "expected a sequence of length 9 (got 3)", None),
    # protocol
    (config(protocol=1), TypeError,
     "argument 'protocol': 'int' object cannot be converted to 'DeviceProtocol'", "protocol"),
    (config(protocol="USB"), TypeError,
     "argument 'protocol': 'str' object cannot be converted to 'DeviceProtocol'", "protocol"),
    # payload
    (inject(1, "abc"), TypeError, "argument 'payload': Can't extract `str` to `Vec`", "payload"),
    (inject(1, [1, 256]), OverflowError, RANGE, None),
    (inject(1, [-1]), OverflowError, RANGE, None),
    (inject(1, [1, "a"]), TypeError,
     "argument 'payload': 'str' object cannot be interpreted as an integer", "payload"),
    (inject(1, 5), TypeError, "argument 'payload': 'int' object cannot be converted to 'Sequence'",
     "payload"),
    # the first failing argument in signature order wins
    (config(name=1, frequency=70000, protocol=1), TypeError,
     "argument 'name': 'int' object cannot be converted to 'str'", "name"),
    (mag([1.0], [1.0]), ValueError, "expected a sequence of length 3 (got 1)", None),
]


@pytest.mark.parametrize("call, error, message, argument", FAILURES)
def test_conversion_failure(mock_pair, call, error, message, argument):
    with pytest.raises(error) as info:
        call(*mock_pair)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
        assert info.value.args == (message,)
    if argument is not None:
        cause = info.value.__cause__
        assert type(cause) is TypeError
        assert str(info.value) == f"argument '{argument}': {cause}"
    else:
        assert info.value.__cause__ is None


ACCEPTED = [
    (mag([0, 0, 0]), False),
    (mag((0.5, FloatLike(1.0), IndexOnly(2))), False),
    (mag(range(3), range(9)), False),
    (mag([True, False, 0.0]), False),
    (cancel(0), False),
    (cancel(IndexOnly(0)), False),
    (cancel(FloatLike(0.0)), False),
    (lambda c, h: c.get_device_info(timeout_seconds=False), None),
    (lambda c, h: c.get_data_packets(False), []),
    (lambda c, h: c.stop_mock_log_stream(False, False), None),
    (lambda c, h: c.__exit__(object(), 1, "anything"), None),
    (lambda c, h: c.__exit__(None, None, None), None),
    (config(frequency=IndexOnly(65535)), False),
    (inject(IndexOnly(65535), b""), None),
]


@pytest.mark.parametrize("call, result", ACCEPTED)
def test_conversion_accepts(mock_pair, call, result):
    assert call(*mock_pair) == result


INFO_PAYLOAD = b"\x07" * 8 + b"abc\0\0\0\0\0"


@pytest.mark.parametrize("payload", [
    INFO_PAYLOAD, bytearray(INFO_PAYLOAD), list(INFO_PAYLOAD), tuple(INFO_PAYLOAD),
    memoryview(INFO_PAYLOAD),
])
def test_payload_kinds_reach_the_device_byte_for_byte(started, payload):
    client, handle = started
    handle.inject_response(wire.CMD_GET_DEVICE_INFO, payload)
    info = client.get_device_info(timeout_seconds=2.0)
    assert info.id == int.from_bytes(b"\x07" * 8, "little")
    assert info.firmware_version == "abc"


def test_numpy_booleans_are_flags(mock_pair):
    np = pytest.importorskip("numpy")
    client, handle = mock_pair
    assert client.get_data_packets(block=np.False_) == []
    assert client.stop_mock_log_stream(np.bool_(False), np.False_) is None
    with pytest.raises(TypeError, match="argument 'block'"):
        client.get_data_packets(block=np.int64(0))


def test_optional_constructor_arguments_accept_none():
    with pytest.raises(OSError) as info:
        TYRNClient(MISSING_PORT, baud_rate=None, timeout=None)
    assert info.value.args == (
        f"Serial port '{MISSING_PORT}' not found. Check the port name (e.g. COM8, /dev/ttyACM0).",)
