"""tyrn._native's recording helpers on their own, with the standard library only (no numpy,
no mcap), so they also run under the free-threaded and the debug interpreter's leak check:
packets as columns, the protobuf messages and the decoding of chunks of them, text rows, and
log record bodies.
"""

from __future__ import annotations

import array
import ctypes
import math
import struct
import sys
from types import SimpleNamespace

import pytest

from tyrn_client import TYRNDataPacket

from tyrn import _native

FIELDS = TYRNDataPacket.__struct_fields__
NAN_BITS = 0x7FC01234  # a quiet NaN with a payload
NAN_PAYLOAD = struct.unpack("<f", struct.pack("<I", NAN_BITS))[0]

PACKETS = [
    TYRNDataPacket(*[i * 0.1 for i in range(18)]),
    TYRNDataPacket(0.1 + 2**-40, -0.0, 101325.0, 1e-45, 3.4028235e38, -3.4028235e38, math.inf, -math.inf,
                   NAN_PAYLOAD, 1.17549435e-38, 123456.789, -1e-7, 2.5, 1.0, 0.0, 0.0, 0.70710677, 0.70710677),
    TYRNDataPacket.default_zero(),
]


def column_bits(column: bytearray, kind: str) -> list[int]:
    return list(array.array("Q" if kind == "d" else "I", column))


def expected_bits(name: str) -> list[int]:
    if name == "timestamp_seconds":
        return [struct.unpack("<Q", struct.pack("<d", p.timestamp_seconds))[0] for p in PACKETS]
    return [struct.unpack("<I", struct.pack("<f", getattr(p, name)))[0] for p in PACKETS]


def message_record(channel: int, log_time: int, data: bytes) -> bytes:
    body = struct.pack("<HIQQ", channel, 0, log_time, log_time) + data
    return struct.pack("<BQ", 0x05, len(body)) + body


def empty_columns() -> list[bytearray]:
    return [bytearray() for _ in range(len(FIELDS) + 1)]


# -- packets as columns ------------------------------------------------------------------------


def test_columns_hold_each_fields_bits():
    columns = _native.packet_columns(PACKETS)
    assert len(columns) == len(FIELDS)
    for name, column in zip(FIELDS, columns):
        assert column_bits(column, "d" if name == "timestamp_seconds" else "f") == expected_bits(name), name
    # The packet keeps a NaN's payload, and so does its column.
    assert column_bits(columns[FIELDS.index("raw_angular_rate_z_deg_per_s")], "f")[1] == NAN_BITS


def test_other_objects_are_read_through_their_attributes():
    look_alikes = [SimpleNamespace(**{name: getattr(p, name) for name in FIELDS}) for p in PACKETS]
    by_attribute = _native.packet_columns(look_alikes)
    direct = _native.packet_columns(PACKETS)
    # Equal except where a NaN went through a Python float (which keeps its payload here).
    assert by_attribute == direct


# tyrn_client's interfaces for tyrn._native: tables in capsules of its runtime module, each
# a stamp (version, table size, size of what it hands over) and one function.
class StampedTable(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint32),
        ("table_size", ctypes.c_uint32),
        ("data_size", ctypes.c_uint32),
        ("function", ctypes.c_void_p),
    ]


INTERFACES = [
    ("_packet_api", "packet interface", lambda: _native.packet_columns(PACKETS)),
    ("_packet_api", "packet interface", lambda: _native.encode_telemetry_messages(PACKETS)),
    ("_telemetry_signal", "telemetry signal interface", lambda: _native.telemetry_signal(object())),
]
INTERFACE_IDS = ["packet_columns", "encode_telemetry_messages", "telemetry_signal"]


def capsule_name(attribute: str) -> bytes:
    return f"tyrn_client_runtime.{attribute}".encode()


def table_in(capsule: object, name: bytes) -> StampedTable:
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return StampedTable.from_address(get(capsule, name))


def new_capsule(table: StampedTable, name: bytes) -> object:
    new = ctypes.pythonapi.PyCapsule_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(ctypes.addressof(table), name, None)


@pytest.mark.parametrize("field", ["version", "table_size", "data_size"])
@pytest.mark.parametrize(("attribute", "what", "call"), INTERFACES, ids=INTERFACE_IDS)
def test_an_interface_of_another_build_is_refused_with_an_import_error(monkeypatch, field, attribute, what, call):
    runtime = sys.modules["tyrn_client_runtime"]
    name = capsule_name(attribute)  # the capsule keeps a pointer to it: alive to the end
    ours = table_in(getattr(runtime, attribute), name)
    theirs = StampedTable(ours.version, ours.table_size, ours.data_size, ours.function)
    setattr(theirs, field, getattr(theirs, field) + 8)
    monkeypatch.setattr(runtime, attribute, new_capsule(theirs, name))
    with pytest.raises(ImportError, match=f"tyrn_client's {what}: it is version .*install tyrn_client and tyrn from one build"):
        call()


@pytest.mark.parametrize(("attribute", "what", "call"), INTERFACES, ids=INTERFACE_IDS)
def test_a_missing_interface_is_an_import_error(monkeypatch, attribute, what, call):
    monkeypatch.delattr(sys.modules["tyrn_client_runtime"], attribute)
    with pytest.raises(ImportError, match=f"tyrn_client: it exports no {what}") as info:
        call()
    assert isinstance(info.value.__cause__, AttributeError)


def test_packets_are_read_through_the_interface_of_this_build():
    assert len(_native.packet_columns(PACKETS)) == len(FIELDS)
    with pytest.raises(TypeError):
        _native.telemetry_signal(object())  # the interface answers: not a client


@pytest.mark.parametrize(
    ("packets", "error", "message"),
    [
        ([TYRNDataPacket.default_zero(), object()], TypeError, "packets[1] is not a telemetry packet: object has no number 'timestamp_seconds'"),
        ([SimpleNamespace(**{name: "x" for name in FIELDS})], TypeError, "packets[0] is not a telemetry packet: types.SimpleNamespace has no number"),
        (42, TypeError, "packets must be an iterable of packets, not int"),
    ],
)
def test_what_is_not_a_packet_is_refused(packets, error, message):
    for function in (_native.packet_columns, _native.encode_telemetry_messages):
        with pytest.raises(error) as raised:
            function(packets)
        assert str(raised.value).startswith(message)


# -- messages and chunks -------------------------------------------------------------------------


def test_messages_decode_back_to_the_packets_and_their_log_times():
    messages = _native.encode_telemetry_messages(PACKETS)
    assert [len(m) for m in messages] == [127] * 3
    records = b"".join(message_record(7, 1000 + i, m) for i, m in enumerate(messages))
    records += message_record(8, 5, b"not ours")  # another channel's message is counted, not read
    columns = empty_columns()
    assert _native.decode_telemetry_chunk(records, 0, [7], columns) == (3, 1, len(records), None)
    assert list(array.array("q", columns[0])) == [1000, 1001, 1002]
    assert columns[1:] == _native.packet_columns(PACKETS)


def test_a_message_in_another_field_order_with_unknown_fields_decodes_alike():
    [canonical] = _native.encode_telemetry_messages(PACKETS[1:2])
    fields, pos = [], 0
    while pos < len(canonical):
        tag = canonical[pos]  # its low three bits are the wire type, whatever its length
        start = pos + (1 if canonical[pos] < 0x80 else 2)
        width = 8 if tag & 7 == 1 else 4
        fields.append(canonical[pos : start + width])
        pos = start + width
    # Fields 30 (a string) and 31 (a varint): tags of two bytes each.
    unknown = bytes([0xF2, 0x01, 3]) + b"abc" + bytes([0xF8, 0x01, 0x96, 0x01])
    shuffled = b"".join(reversed(fields)) + unknown
    columns, expected = empty_columns(), empty_columns()
    _native.decode_telemetry_chunk(message_record(1, 9, shuffled), 0, [1], columns)
    _native.decode_telemetry_chunk(message_record(1, 9, canonical), 0, [1], expected)
    assert columns == expected


def test_a_schema_or_channel_record_ends_a_call_and_the_next_goes_on_after_it():
    [message] = _native.encode_telemetry_messages(PACKETS[:1])
    channel = struct.pack("<BQ", 0x04, 3) + b"xyz"
    records = message_record(2, 1, message) + channel + message_record(2, 2, message)
    columns = empty_columns()
    first = _native.decode_telemetry_chunk(records, 0, [], columns)
    assert first == (0, 1, len(records) - len(message_record(2, 2, message)), (0x04, b"xyz"))
    assert _native.decode_telemetry_chunk(records, first[2], [2], columns) == (1, 0, len(records), None)
    assert list(array.array("q", columns[0])) == [2]


@pytest.mark.parametrize(
    ("records", "message"),
    [
        (struct.pack("<BQ", 0x05, 100) + bytes(10), "the chunk's record at byte 0 is cut short"),
        (b"\x05\x00", "the chunk's record at byte 0 is cut short"),
        (message_record(1, 1, b"\x0d\x00"), "the message at byte 0 of the chunk is not a telemetry message"),
        (message_record(1, 1, b"\x0b"), "the message at byte 0 of the chunk is not a telemetry message"),  # a group
    ],
)
def test_a_damaged_chunk_raises_and_adds_nothing(records, message):
    columns = empty_columns()
    with pytest.raises(ValueError, match=message):
        _native.decode_telemetry_chunk(records, 0, [1], columns)
    assert columns == empty_columns()


# -- text rows -------------------------------------------------------------------------------------


def test_rows_are_the_shortest_text_of_each_value_at_its_width():
    columns = [array.array("q", [-5, 2**62]), array.array("d", [0.1, 1e300]), array.array("f", [0.1, math.nan]),
               array.array("f", [math.inf, -0.0])]
    kinds, names = "qdff", ["t", "a", "b", 'c"d']
    assert _native.format_rows(columns, kinds, names, "csv", 0, 2) == b"-5,0.1,0.1,inf\n4611686018427387904,1e+300,nan,-0\n"
    assert _native.format_rows(columns, kinds, names, "jsonl", 1, 2) == (
        b'{"t": 4611686018427387904, "a": 1e+300, "b": NaN, "c\\"d": -0}\n'
    )
    assert _native.format_rows(columns, kinds, names, "csv", 1, 1) == b""


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        (([array.array("f", [1.0])], "f", ["a"], "csv", 0, 2), IndexError, "rows 0 to 2 are not all in a column of 1"),
        (([array.array("d", [1.0])], "f", ["a"], "csv", 0, 1), TypeError, "column holds 'd' items, where 'f' values are needed"),
        (([b"abc"], "f", ["a"], "csv", 0, 0), ValueError, "column has 3 bytes, not a whole number of 4-byte values"),
        (([b""], "x", ["a"], "csv", 0, 0), ValueError, "kinds holds one of 'q', 'd' or 'f' per column"),
        (([b""], "f", ["a"], "xml", 0, 0), ValueError, "style is 'csv' or 'jsonl'"),
        (([b"", b""], "f", ["a"], "csv", 0, 0), ValueError, "columns, kinds and names differ in length"),
    ],
)
def test_rows_refuse_columns_that_do_not_fit(args, error, message):
    with pytest.raises(error, match=message):
        _native.format_rows(*args)


# -- log records -----------------------------------------------------------------------------------


def test_log_scales_are_the_documented_ones():
    assert _native.log_record_scales() == {
        "acceleration_counts_per_g": 2048.0,
        "angular_rate_counts_per_deg_per_s": 16.4,
        "magnetic_field_counts_per_microtesla": 10.0,
        "pressure_counts_per_pascal": 1.0,
        "temperature_counts_per_celsius": 100.0,
        "ticks_per_second": 168_000_000.0,
    }


def test_log_bodies_clamp_what_their_counts_cannot_hold():
    assert struct.unpack("<3h", _native.encode_log_body("A", (100.0, -100.0, math.nan))) == (32767, -32768, 0)
    assert struct.unpack("<Ih", _native.encode_log_body("B", (-5.0, 400.0))) == (0, 32767)
    with pytest.raises(ValueError, match="a 'M' body takes 4 readings, got 3"):
        _native.encode_log_body("M", (1.0, 2.0, 3.0))
    with pytest.raises(ValueError, match="kind is one of"):
        _native.encode_log_body("Q", ())


def test_log_records_count_on_from_the_first_packet_and_hold_when_the_clock_goes_back():
    times = [25.0, 25.5, 1.0, 1.25]  # a reboot between the second and third packet
    packets = [TYRNDataPacket(t, *[0.0] * 14, 1.0, 0.0, 0.0) for t in times]
    columns = dict(zip(FIELDS, _native.packet_columns(packets)))
    records, clamped = _native.telemetry_log_records(columns)
    assert clamped == 0 and len(records) == 4 * 54
    ticks = [struct.unpack_from("<I", records, 54 * i + 1)[0] for i in range(4)]
    first = round(25.0 * 168e6) % 2**32
    assert ticks == [first, (first + 84_000_000) % 2**32, (first + 84_000_000) % 2**32, (first + 126_000_000) % 2**32]
    with pytest.raises(KeyError):
        _native.telemetry_log_records({})
