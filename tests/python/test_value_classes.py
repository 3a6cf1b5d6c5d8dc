"""The value classes: packets, device information, configuration, calibration values and
the protocol enumeration."""
import inspect
import math
import operator
import sys

import pytest

import wire
from tyrn_client import (CalibrationValues, DeviceConfig, DeviceInfo, DeviceProtocol,
                         MockDeviceHandle, TYRNDataPacket)

FIELDS = TYRNDataPacket.__struct_fields__
PARAMETERS = list(inspect.signature(TYRNDataPacket).parameters)
C45 = 0.7071067690849304


# ---- TYRNDataPacket ------------------------------------------------------------------------

def test_struct_fields_is_one_list_in_attribute_order():
    assert TYRNDataPacket.__struct_fields__ is TYRNDataPacket.__struct_fields__
    assert type(FIELDS) is list and all(type(name) is str for name in FIELDS)
    attributes = [name for name in vars(TYRNDataPacket) if not name.startswith("__")
                  and name not in ("as_dict", "default_zero")]
    assert attributes == FIELDS
    # The constructor takes the given fields in attribute order; the rest are derived.
    assert PARAMETERS == [name for name in FIELDS if name in PARAMETERS]
    assert [name for name in FIELDS if name not in PARAMETERS] == [
        "raw_rotated_acceleration_x_gs", "raw_rotated_acceleration_y_gs",
        "raw_rotated_acceleration_z_gs", "est_tilt_angle_degrees", "est_mach_number"]


def test_as_dict_has_every_attribute_in_order():
    packet = TYRNDataPacket(*range(len(PARAMETERS)))
    values = packet.as_dict()
    assert list(values) == TYRNDataPacket.__struct_fields__
    assert values == {name: getattr(packet, name) for name in FIELDS}
    assert all(type(v) is float for v in values.values())
    assert packet.as_dict() is not values


def test_default_zero_is_all_zero_but_w():
    packet = TYRNDataPacket.default_zero()
    assert packet.est_quaternion_w == 1.0
    assert all(getattr(packet, name) == 0.0 for name in FIELDS if name != "est_quaternion_w")


def test_constructor_rounds_all_but_the_timestamp_to_f32():
    packet = TYRNDataPacket(0.1, *([0.1] * (len(PARAMETERS) - 1)))
    assert packet.timestamp_seconds == 0.1
    assert packet.temperature_celsius == 0.10000000149011612
    assert packet.est_quaternion_z == wire.f32(0.1)


def test_constructor_derives_the_rotated_acceleration():
    packet = TYRNDataPacket(*wire.telemetry_values(acceleration=(1, 0, 0)))
    assert packet.raw_rotated_acceleration_x_gs == C45
    assert packet.raw_rotated_acceleration_y_gs == C45
    assert packet.raw_rotated_acceleration_z_gs == 0.0


def test_each_packet_detects_its_own_up_axis():
    # Built from values, a packet starts undetermined: with the device lying on its side
    # the tilt is measured from that side, so it is 0 for the identity quaternion.
    side = TYRNDataPacket(*wire.telemetry_values(acceleration=(0, 0, -1)))
    upright = TYRNDataPacket(*wire.telemetry_values(acceleration=(0, 0, 1)))
    assert side.est_tilt_angle_degrees == pytest.approx(180.0)
    assert upright.est_tilt_angle_degrees == 0.0


def test_constructor_takes_keywords_and_float_like_values():
    class Half:
        def __float__(self):
            return 0.5
    packet = TYRNDataPacket(**{name: Half() for name in PARAMETERS})
    assert packet.pressure_pascals == 0.5


@pytest.mark.parametrize("kwargs, error, message", [
    ({"temperature_celsius": "x"}, TypeError,
     "argument 'temperature_celsius': must be real number, not str"),
    ({"timestamp_seconds": None}, TypeError,
     "argument 'timestamp_seconds': must be real number, not NoneType"),
    ({"est_quaternion_z": 10 ** 400}, OverflowError, "int too large to convert to float"),
])
def test_constructor_conversion_failures(kwargs, error, message):
    arguments = dict.fromkeys(PARAMETERS, 0.0) | kwargs
    with pytest.raises(error) as info:
        TYRNDataPacket(**arguments)
    assert str(info.value) == message


def test_non_finite_values_pass_through_but_derive_zeros():
    packet = TYRNDataPacket(*wire.telemetry_values(quaternion=(math.nan, 0, 0, 0),
                                                   velocity_z=-34.0, temperature=15.0))
    assert math.isnan(packet.est_quaternion_w)
    assert packet.raw_rotated_acceleration_z_gs == 0.0
    assert packet.est_mach_number == pytest.approx(0.0999, abs=1e-4)


@pytest.mark.parametrize("name", FIELDS)
def test_packet_attributes_are_read_only(name):
    packet = TYRNDataPacket.default_zero()
    with pytest.raises(AttributeError):
        setattr(packet, name, 1.0)
    with pytest.raises(AttributeError):
        delattr(packet, name)
    with pytest.raises(AttributeError):
        packet.extra = 1


def test_packets_compare_and_hash_by_identity():
    a, b = TYRNDataPacket.default_zero(), TYRNDataPacket.default_zero()
    assert a != b and a == a
    assert hash(a) != hash(b)
    assert repr(a).startswith("<") and "TYRNDataPacket object at" in repr(a)


def test_recycled_packets_start_clean():
    # Packets freed and built again come from the free list; none may keep old values.
    for round_ in range(3):
        packets = [TYRNDataPacket(*([float(i + round_)] * len(PARAMETERS))) for i in range(50)]
        for i, packet in enumerate(packets):
            assert packet.pressure_pascals == float(i + round_)
        del packets
    zero = TYRNDataPacket.default_zero()
    assert zero.as_dict()["temperature_celsius"] == 0.0


def test_packet_size_is_the_record_and_the_object_header():
    packet = TYRNDataPacket.default_zero()
    header = object.__basicsize__
    # An f64 timestamp and an f32 for every other field, padded to the double's alignment.
    record = 8 + 4 * (len(FIELDS) - 1)
    assert sys.getsizeof(packet) == header + record + -record % 8


# ---- DeviceProtocol ----------------------------------------------------------------------

MEMBERS = [("USB", 1), ("UART", 2), ("I2C", 3), ("SPI", 4)]


@pytest.mark.parametrize("name, value", MEMBERS)
def test_protocol_members(name, value):
    member = getattr(DeviceProtocol, name)
    assert member is getattr(DeviceProtocol, name)
    assert repr(member) == f"DeviceProtocol.{name}" == str(member)
    assert int(member) == value
    assert member == value and value == member
    assert not (member != value)
    assert member == member


def test_protocol_members_are_class_attributes_in_order():
    assert [n for n in vars(DeviceProtocol) if n.isupper() or n == "I2C"] == [m[0] for m in MEMBERS]
    assert not hasattr(DeviceProtocol, "__members__")
    with pytest.raises(TypeError):
        iter(DeviceProtocol)


@pytest.mark.parametrize("other, equal", [
    (1, True), (True, True), (2, False), (0, False), (255, False), (False, False),
    (1.0, False), ("USB", False), (257, False), (-255, False), (None, False),
    (DeviceProtocol.UART, False),
])
def test_protocol_equality_against_other_values(other, equal):
    assert (DeviceProtocol.USB == other) is equal
    assert (DeviceProtocol.USB != other) is (not equal)


@pytest.mark.parametrize("other", ["USB", 1.0, 256, -1, None, object()])
def test_protocol_comparison_returns_not_implemented_outside_its_domain(other):
    assert DeviceProtocol.USB.__eq__(other) is NotImplemented
    assert DeviceProtocol.USB.__ne__(other) is NotImplemented


@pytest.mark.parametrize("operation", [operator.lt, operator.le, operator.gt, operator.ge])
def test_protocol_has_no_ordering(operation):
    with pytest.raises(TypeError):
        operation(DeviceProtocol.USB, DeviceProtocol.UART)
    assert DeviceProtocol.USB.__lt__(DeviceProtocol.UART) is NotImplemented


def test_protocol_is_unhashable_and_no_index():
    with pytest.raises(TypeError):
        hash(DeviceProtocol.USB)
    with pytest.raises(TypeError):
        {DeviceProtocol.USB}
    with pytest.raises(TypeError):
        operator.index(DeviceProtocol.I2C)
    with pytest.raises(TypeError):
        [0, 1, 2, 3][DeviceProtocol.I2C]


@pytest.mark.parametrize("cls, args", [
    (DeviceProtocol, (1,)), (DeviceInfo, ()), (DeviceConfig, ()), (CalibrationValues, ()),
    (MockDeviceHandle, ()),
])
def test_classes_without_constructor(cls, args):
    with pytest.raises(TypeError):
        cls(*args)


# ---- Mutable records, fetched from a mock device ------------------------------------------

@pytest.fixture
def info(started):
    client, handle = started
    handle.inject_response(wire.CMD_GET_DEVICE_INFO, wire.device_info_payload(42, b"1.2.3"))
    return client.get_device_info(2.0)


@pytest.fixture
def config(started):
    client, handle = started
    handle.inject_response(wire.CMD_GET_DEVICE_CONFIG, wire.device_config_payload(b"tyrn", 1000, 1))
    return client.get_device_config(2.0)


@pytest.fixture
def calibration(started):
    client, handle = started
    handle.inject_response(wire.CMD_GET_CALIBRATION, wire.calibration_payload(range(36)))
    return client.get_calibration(2.0)


def test_device_info_read_and_write(info):
    assert (info.firmware_version, info.id) == ("1.2.3", 42)
    assert [n for n in vars(DeviceInfo) if not n.startswith("__")] == ["firmware_version", "id"]
    info.firmware_version = "2.0"
    info.id = 2 ** 64 - 1
    assert (info.firmware_version, info.id) == ("2.0", 2 ** 64 - 1)


@pytest.mark.parametrize("name, value, error, message", [
    ("id", -1, OverflowError, None),
    ("id", 2 ** 64, OverflowError, None),
    ("id", "1", TypeError, "argument 'id': 'str' object cannot be interpreted as an integer"),
    ("firmware_version", 1, TypeError,
     "argument 'firmware_version': 'int' object cannot be converted to 'str'"),
    ("firmware_version", None, TypeError,
     "argument 'firmware_version': 'NoneType' object cannot be converted to 'str'"),
])
def test_device_info_rejected_writes_keep_the_old_value(info, name, value, error, message):
    old = getattr(info, name)
    with pytest.raises(error) as raised:
        setattr(info, name, value)
    if message:
        assert str(raised.value) == message
    assert getattr(info, name) == old


def test_device_config_read_and_write(config):
    assert (config.name, config.frequency) == ("tyrn", 1000)
    assert [n for n in vars(DeviceConfig) if not n.startswith("__")] == ["name", "frequency", "protocol"]
    first, second = config.protocol, config.protocol
    assert first == DeviceProtocol.USB and first is not DeviceProtocol.USB and first is not second
    config.protocol = DeviceProtocol.SPI
    config.frequency = 65535
    config.name = "ünïcode"
    assert (config.protocol, config.frequency, config.name) == (DeviceProtocol.SPI, 65535, "ünïcode")


@pytest.mark.parametrize("name, value, error, message", [
    ("frequency", 70000, OverflowError, "out of range integral type conversion attempted"),
    ("frequency", -1, OverflowError, "out of range integral type conversion attempted"),
    ("frequency", 1.0, TypeError,
     "argument 'frequency': 'float' object cannot be interpreted as an integer"),
    ("protocol", 4, TypeError,
     "argument 'protocol': 'int' object cannot be converted to 'DeviceProtocol'"),
    ("name", b"x", TypeError, "argument 'name': 'bytes' object cannot be converted to 'str'"),
])
def test_device_config_rejected_writes(config, name, value, error, message):
    old = getattr(config, name)
    with pytest.raises(error) as raised:
        setattr(config, name, value)
    assert str(raised.value) == message
    assert getattr(config, name) == old


CALIBRATION_ATTRIBUTES = [
    ("imu_accelerometer_offsets", 3, 0),
    ("imu_accelerometer_scale_matrix", 9, 3),
    ("imu_gyroscope_offsets", 3, 12),
    ("imu_gyroscope_scale_matrix", 9, 15),
    ("magnetometer_offsets", 3, 24),
    ("magnetometer_scale_matrix", 9, 27),
]


def test_calibration_attribute_order():
    assert [n for n in vars(CalibrationValues) if not n.startswith("__")] == [
        a[0] for a in CALIBRATION_ATTRIBUTES]


@pytest.mark.parametrize("name, size, first", CALIBRATION_ATTRIBUTES)
def test_calibration_arrays(calibration, name, size, first):
    values = getattr(calibration, name)
    assert values == [float(first + i) for i in range(size)]
    values.append(0.0)
    assert len(getattr(calibration, name)) == size  # reads are copies
    setattr(calibration, name, [0.1] * size)
    assert getattr(calibration, name) == [wire.f32(0.1)] * size
    with pytest.raises(ValueError) as raised:
        setattr(calibration, name, [1.0] * (size - 1))
    assert str(raised.value) == f"expected a sequence of length {size} (got {size - 1})"
    with pytest.raises(TypeError) as raised:
        setattr(calibration, name, ["x"] * size)
    assert str(raised.value) == f"argument '{name}': must be real number, not str"
    assert getattr(calibration, name) == [wire.f32(0.1)] * size


@pytest.mark.parametrize("fixture, name", [
    ("info", "id"), ("info", "firmware_version"), ("config", "name"), ("config", "frequency"),
    ("config", "protocol"), *[("calibration", a[0]) for a in CALIBRATION_ATTRIBUTES],
])
def test_record_attributes_cannot_be_deleted(request, fixture, name):
    record = request.getfixturevalue(fixture)
    with pytest.raises(AttributeError) as raised:
        delattr(record, name)
    assert str(raised.value) == "can't delete attribute"
    with pytest.raises(AttributeError):
        record.unknown = 1


def test_records_compare_by_identity(info, config, calibration):
    for record in (info, config, calibration):
        assert record == record
        hash(record)
        assert " object at " in repr(record)


def test_a_write_may_read_the_same_object_while_converting(calibration):
    class Reads:
        def __float__(self):
            return float(len(calibration.magnetometer_offsets))
    calibration.magnetometer_offsets = [Reads(), 0.0, 0.0]
    assert calibration.magnetometer_offsets == [3.0, 0.0, 0.0]
