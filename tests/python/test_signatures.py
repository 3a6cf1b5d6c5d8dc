import ast
import inspect
import os

import pytest

import tyrn_client
from tyrn_client import CalibrationValues, DeviceConfig, DeviceInfo, DeviceProtocol
from tyrn_client import MockDeviceHandle, TYRNClient, TYRNDataPacket

# The extension builds this signature from its telemetry field table; the text written out
# here is what the table must produce, byte for byte.
PACKET_PARAMETERS = (
    "timestamp_seconds, temperature_celsius, pressure_pascals, raw_acceleration_x_gs, "
    "raw_acceleration_y_gs, raw_acceleration_z_gs, raw_angular_rate_x_deg_per_s, "
    "raw_angular_rate_y_deg_per_s, raw_angular_rate_z_deg_per_s, magnetic_field_x_microteslas, "
    "magnetic_field_y_microteslas, magnetic_field_z_microteslas, est_position_z_meters, "
    "est_velocity_z_meters_per_s, est_quaternion_w, est_quaternion_x, est_quaternion_y, "
    "est_quaternion_z"
)

CALIBRATION_DOC = (
    "Runs a blocking magnetometer calibration sequence.\n\nThis function will:\n"
    "1. Start the calibration listener.\n2. Sleep for `collection_duration_seconds` (blocking "
    "the script).\n3. Stop the listener and calculate the result.\n4. Apply the result to the "
    "device if successful."
)

# (member, text signature, doc after the signature or None)
CLIENT_MEMBERS = [
    ("new_mock", "(timeout=0.1)", None),
    ("ensure_ok", "($self)", None),
    ("start", "($self)", None),
    ("stop", "($self)", None),
    ("start_mock_log_stream",
     "($self, log_path, realtime=True, speed=1.0, chunk_size=8192, start_timeout_seconds=5.0, "
     "cancel_on_finish=True)",
     "Start streaming a mock log file in the background."),
    ("is_mock_log_streaming", "($self)", None),
    ("stop_mock_log_stream", "($self, cancel_device=True, block=True)", None),
    ("get_data_packets", "($self, block=False)", None),
    ("get_device_info", "($self, timeout_seconds=5.0)", None),
    ("get_device_config", "($self, timeout_seconds=5.0)", None),
    ("set_device_config", "($self, name, frequency, protocol, timeout_seconds=5.0)", None),
    ("set_magnetometer_calibration", "($self, offsets, scale_matrix, timeout_seconds=5.0)", None),
    ("set_imu_calibration",
     "($self, accel_offsets, accel_scale_matrix, gyro_offsets, gyro_scale_matrix, "
     "timeout_seconds=5.0)", None),
    ("get_calibration", "($self, timeout_seconds=5.0)", None),
    ("run_and_apply_magnetometer_calibration",
     "($self, collection_duration_seconds, apply_timeout_seconds=5.0)", CALIBRATION_DOC),
    ("cancel", "($self, timeout_seconds=5.0)", None),
    ("reboot", "($self)", None),
    ("is_running", "($self)", None),
    ("__enter__", "($self)", None),
    ("__exit__", "($self, _exc_type, _exc_value, _traceback)", None),
]

HANDLE_MEMBERS = [
    ("inject_response", "($self, identifier, payload)", None),
    ("wait_for_command_identifier", "($self, timeout_seconds)", None),
]

PACKET_MEMBERS = [
    ("default_zero", "()", None),
    ("as_dict", "($self)", None),
]


@pytest.mark.parametrize("cls, members", [
    (TYRNClient, CLIENT_MEMBERS), (MockDeviceHandle, HANDLE_MEMBERS), (TYRNDataPacket, PACKET_MEMBERS),
])
def test_method_table_order(cls, members):
    names = [name for name in vars(cls) if not name.startswith("__") or name in ("__enter__", "__exit__")]
    methods = [name for name in names if name in {m[0] for m in members}]
    assert methods == [m[0] for m in members]


@pytest.mark.parametrize("cls, name, signature, doc", [
    *[(TYRNClient, *m) for m in CLIENT_MEMBERS],
    *[(MockDeviceHandle, *m) for m in HANDLE_MEMBERS],
    *[(TYRNDataPacket, *m) for m in PACKET_MEMBERS],
])
def test_member_signature_and_doc(cls, name, signature, doc):
    member = getattr(cls, name)
    assert member.__text_signature__ == signature
    assert member.__doc__ == doc


@pytest.mark.parametrize("cls, signature, doc", [
    (TYRNClient, "(port_name, baud_rate=2000000, timeout=0.1)", ""),
    (TYRNDataPacket, f"({PACKET_PARAMETERS})",
     "Represents processed telemetry with derived fields included."),
    (DeviceInfo, None, "Represents the information of the TYRN device."),
    (DeviceConfig, None, "Represents the configuration settings of the TYRN device."),
    (CalibrationValues, None,
     "Represents the calibration values for the TYRN device. All matrices\nare stored in "
     "row-major order."),
    (DeviceProtocol, None, "Represents the communication protocol used by the TYRN device."),
    (MockDeviceHandle, None, None),
])
def test_class_signature_and_doc(cls, signature, doc):
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc


def test_signatures_are_readable_by_inspect():
    assert str(inspect.signature(TYRNClient.cancel)) == "(self, /, timeout_seconds=5.0)"
    assert str(inspect.signature(TYRNClient)) == "(port_name, baud_rate=2000000, timeout=0.1)"
    assert list(inspect.signature(TYRNDataPacket).parameters) == PACKET_PARAMETERS.split(", ")


# ---- The binding takes the parameters its signature shows ------------------------------

def signature_parameters(text_signature):
    """(names, required names) of a text signature, without $self."""
    parts = [p for p in text_signature.strip("()").split(", ") if p and p != "$self"]
    return [p.split("=")[0] for p in parts], [p for p in parts if "=" not in p]


def bound_callables():
    client, handle = TYRNClient.new_mock()
    objects = {TYRNClient: client, MockDeviceHandle: handle, TYRNDataPacket: TYRNDataPacket.default_zero()}
    tables = {TYRNClient: CLIENT_MEMBERS, MockDeviceHandle: HANDLE_MEMBERS, TYRNDataPacket: PACKET_MEMBERS}
    for cls, members in tables.items():
        for name, signature, _ in members:
            yield f"{cls.__name__}.{name}()", getattr(objects[cls], name), signature
    for cls in (TYRNClient, TYRNDataPacket):
        yield f"{cls.__name__}.__new__()", cls, cls.__text_signature__


@pytest.mark.parametrize("qualified, function, signature",
                         list(bound_callables()), ids=lambda v: v if isinstance(v, str) else "")
def test_binding_messages_name_the_parameters_of_the_signature(qualified, function, signature):
    names, required = signature_parameters(signature)
    # One argument too many is refused before anything runs, with the counts of the signature.
    with pytest.raises(TypeError) as too_many:
        function(*[None] * (len(names) + 1))
    counts = f"{len(names)}" if len(required) == len(names) else f"from {len(required)} to {len(names)}"
    assert str(too_many.value).startswith(f"{qualified} takes {counts} positional arguments")
    with pytest.raises(TypeError) as unknown:
        function(no_such_parameter=1)
    assert str(unknown.value) == f"{qualified} got an unexpected keyword argument 'no_such_parameter'"
    if required:
        with pytest.raises(TypeError) as missing:
            function()
        assert str(missing.value).startswith(f"{qualified} missing {len(required)} required positional")
        assert all(f"'{name}'" in str(missing.value) for name in required)


# ---- The stub matches the runtime -------------------------------------------------------

def stub_path():
    """The stub package installed beside the module (PEP 561), else the one in the tree."""
    here = os.path.dirname(os.path.abspath(__file__))
    installed = os.path.join(os.path.dirname(tyrn_client.__file__), "tyrn_client-stubs", "__init__.pyi")
    source = os.path.join(here, "..", "..", "python", "tyrn_client-stubs", "__init__.pyi")
    for path in (installed, source):
        if os.path.exists(path):
            return path
    pytest.skip("the tyrn_client stub package was not found")


def stub_classes():
    with open(stub_path()) as f:
        tree = ast.parse(f.read())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_signature(function: ast.FunctionDef) -> str:
    """The text signature a stub function stands for, defaults rendered as written."""
    arguments = function.args
    positional = arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + list(arguments.defaults)
    parts = []
    for argument, default in zip(positional, defaults):
        name = argument.arg
        if name in ("self", "cls"):
            if name == "self":
                parts.append("$self")
            continue
        parts.append(name if default is None else f"{name}={ast.unparse(default)}")
    return "(" + ", ".join(parts) + ")"


def stub_functions(node):
    return {item.name: item for item in node.body if isinstance(item, ast.FunctionDef)}


@pytest.mark.parametrize("cls", [TYRNClient, MockDeviceHandle, TYRNDataPacket])
def test_stub_methods_match_text_signatures(cls):
    functions = stub_functions(stub_classes()[cls.__name__])
    for name, value in vars(cls).items():
        signature = getattr(getattr(cls, name), "__text_signature__", None)
        if name.startswith("__") and name not in ("__enter__", "__exit__") or signature is None:
            continue
        assert name in functions, name
        assert stub_signature(functions[name]) == signature, name


@pytest.mark.parametrize("cls", [TYRNClient, TYRNDataPacket])
def test_stub_constructors_match_class_signatures(cls):
    new = stub_functions(stub_classes()[cls.__name__])["__new__"]
    assert stub_signature(new) == cls.__text_signature__


def test_stub_attributes_match_runtime_attributes():
    classes = stub_classes()
    for cls in (DeviceInfo, DeviceConfig, CalibrationValues):
        annotated = [item.target.id for item in classes[cls.__name__].body
                     if isinstance(item, ast.AnnAssign)]
        runtime = [name for name in vars(cls) if not name.startswith("__")]
        assert annotated == runtime
    properties = [item.name for item in classes["TYRNDataPacket"].body
                  if isinstance(item, ast.FunctionDef) and item.decorator_list
                  and ast.unparse(item.decorator_list[0]) == "property"]
    assert properties == TYRNDataPacket.__struct_fields__
    members = [item.target.id for item in classes["DeviceProtocol"].body
               if isinstance(item, ast.AnnAssign) and not item.target.id.startswith("__")]
    assert members == ["USB", "UART", "I2C", "SPI"]
    assert set(classes) == {"TYRNClient", "MockDeviceHandle", "TYRNDataPacket", "DeviceProtocol",
                            "DeviceInfo", "DeviceConfig", "CalibrationValues"}


def test_native_stub_matches_text_signatures():
    from tyrn import _native

    with open(os.path.join(os.path.dirname(_native.__file__), "_native.pyi")) as f:
        tree = ast.parse(f.read())
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    runtime = {name: value.__text_signature__ for name, value in vars(_native).items()
               if callable(value) and not name.startswith("_")}
    assert {name: stub_signature(function) for name, function in functions.items()} == runtime
