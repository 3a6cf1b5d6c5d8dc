"""Binding of call arguments to parameters: the four TypeError formats."""
import inspect

import pytest

from tyrn_client import DeviceProtocol, TYRNClient, TYRNDataPacket

PACKET_PARAMETERS = list(inspect.signature(TYRNDataPacket).parameters)
PACKET_ARGS = list(range(len(PACKET_PARAMETERS)))


def client_call(method, *args, **kwargs):
    def call(client, handle):
        return getattr(client, method)(*args, **kwargs)
    return call


def handle_call(method, *args, **kwargs):
    def call(client, handle):
        return getattr(handle, method)(*args, **kwargs)
    return call


def static_call(function, *args, **kwargs):
    def call(client, handle):
        return function(*args, **kwargs)
    return call


CASES = [
    # missing: one, two and three names
    (static_call(TYRNClient),
     "TYRNClient.__new__() missing 1 required positional argument: 'port_name'"),
    (client_call("set_device_config", "n", 1),
     "TYRNClient.set_device_config() missing 1 required positional argument: 'protocol'"),
    (client_call("set_magnetometer_calibration"),
     "TYRNClient.set_magnetometer_calibration() missing 2 required positional arguments: "
     "'offsets' and 'scale_matrix'"),
    (client_call("set_device_config"),
     "TYRNClient.set_device_config() missing 3 required positional arguments: "
     "'name', 'frequency', and 'protocol'"),
    (client_call("set_imu_calibration", [0, 0, 0]),
     "TYRNClient.set_imu_calibration() missing 3 required positional arguments: "
     "'accel_scale_matrix', 'gyro_offsets', and 'gyro_scale_matrix'"),
    (client_call("__exit__", None),
     "TYRNClient.__exit__() missing 2 required positional arguments: '_exc_value' and '_traceback'"),
    (handle_call("wait_for_command_identifier"),
     "MockDeviceHandle.wait_for_command_identifier() missing 1 required positional argument: "
     "'timeout_seconds'"),
    (static_call(TYRNDataPacket, *PACKET_ARGS[:-1]),
     "TYRNDataPacket.__new__() missing 1 required positional argument: "
     f"'{PACKET_PARAMETERS[-1]}'"),
    # unexpected keyword
    (client_call("get_device_info", timeout=1),
     "TYRNClient.get_device_info() got an unexpected keyword argument 'timeout'"),
    (client_call("start", now=True),
     "TYRNClient.start() got an unexpected keyword argument 'now'"),
    (static_call(TYRNClient.new_mock, timeout_seconds=1.0),
     "TYRNClient.new_mock() got an unexpected keyword argument 'timeout_seconds'"),
    (static_call(TYRNClient, "/dev/null", baud=9600),
     "TYRNClient.__new__() got an unexpected keyword argument 'baud'"),
    # multiple values
    (client_call("cancel", 1.0, timeout_seconds=2.0),
     "TYRNClient.cancel() got multiple values for argument 'timeout_seconds'"),
    (handle_call("inject_response", 1, b"", identifier=2),
     "MockDeviceHandle.inject_response() got multiple values for argument 'identifier'"),
    (static_call(TYRNClient, "/dev/null", port_name="/dev/null"),
     "TYRNClient.__new__() got multiple values for argument 'port_name'"),
    # too many positionals, both forms, both verbs
    (client_call("cancel", 1.0, 2.0),
     "TYRNClient.cancel() takes from 0 to 1 positional arguments but 2 were given"),
    (client_call("start", 1),
     "TYRNClient.start() takes 0 positional arguments but 1 was given"),
    (client_call("is_running", 1, 2),
     "TYRNClient.is_running() takes 0 positional arguments but 2 were given"),
    (client_call("__exit__", 1, 2, 3, 4),
     "TYRNClient.__exit__() takes 3 positional arguments but 4 were given"),
    (handle_call("inject_response", 1, b"", 3),
     "MockDeviceHandle.inject_response() takes 2 positional arguments but 3 were given"),
    (client_call("set_device_config", "n", 1, DeviceProtocol.USB, 1.0, 5),
     "TYRNClient.set_device_config() takes from 3 to 4 positional arguments but 5 were given"),
    (static_call(TYRNClient, "a", 1, 0.1, 4),
     "TYRNClient.__new__() takes from 1 to 3 positional arguments but 4 were given"),
    (static_call(TYRNClient.new_mock, 0.1, 0.2),
     "TYRNClient.new_mock() takes from 0 to 1 positional arguments but 2 were given"),
    (static_call(TYRNDataPacket.default_zero, 1),
     "TYRNDataPacket.default_zero() takes 0 positional arguments but 1 was given"),
    (static_call(TYRNDataPacket, *PACKET_ARGS, 0),
     f"TYRNDataPacket.__new__() takes {len(PACKET_ARGS)} positional arguments but "
     f"{len(PACKET_ARGS) + 1} were given"),
]


@pytest.mark.parametrize("call, message", CASES, ids=[c[1].split("(")[0] + str(i) for i, c in enumerate(CASES)])
def test_binding_failure_message(mock_pair, call, message):
    with pytest.raises(TypeError) as info:
        call(*mock_pair)
    assert str(info.value) == message
    assert info.value.args == (message,)


def test_method_fetched_from_the_class_refuses_a_foreign_receiver():
    # The interpreter's method descriptor rejects the receiver before the call is made.
    with pytest.raises(TypeError, match="start"):
        TYRNClient.start(object())


def test_keywords_bind_by_name_in_any_order(mock_pair):
    client, handle = mock_pair
    assert client.set_device_config(protocol=DeviceProtocol.SPI, frequency=10, name="x",
                                    timeout_seconds=0.0) is False
    packet = TYRNDataPacket(**{name: 0 for name in reversed(PACKET_PARAMETERS)})
    assert packet.est_quaternion_w == 0.0
