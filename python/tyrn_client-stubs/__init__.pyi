"""Host-side client of the TYRN sensor and flight-state board."""

from types import TracebackType
from typing import Sequence, SupportsFloat, SupportsIndex, Union, final

__version__: str

_Float = Union[float, SupportsFloat, SupportsIndex]
_Payload = Union[bytes, bytearray, Sequence[int]]

# PanicException is not an attribute of this module: it lives in tyrn_client_runtime, which
# importing tyrn_client registers (stub package tyrn_client_runtime-stubs).

@final
class TYRNClient:
    def __new__(cls, port_name: str, baud_rate: int | None = 2000000, timeout: _Float | None = 0.1) -> TYRNClient: ...
    @staticmethod
    def new_mock(timeout: _Float = 0.1) -> tuple[TYRNClient, MockDeviceHandle]: ...
    def ensure_ok(self) -> None: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def start_mock_log_stream(
        self,
        log_path: str,
        realtime: bool = True,
        speed: _Float = 1.0,
        chunk_size: int = 8192,
        start_timeout_seconds: _Float = 5.0,
        cancel_on_finish: bool = True,
    ) -> None:
        """Start streaming a mock log file in the background."""
    def is_mock_log_streaming(self) -> bool: ...
    def stop_mock_log_stream(self, cancel_device: bool = True, block: bool = True) -> int | None: ...
    def get_data_packets(self, block: bool = False) -> list[TYRNDataPacket]: ...
    def get_device_info(self, timeout_seconds: _Float = 5.0) -> DeviceInfo | None: ...
    def get_device_config(self, timeout_seconds: _Float = 5.0) -> DeviceConfig | None: ...
    def set_device_config(
        self, name: str, frequency: int, protocol: DeviceProtocol, timeout_seconds: _Float = 5.0
    ) -> bool: ...
    def set_magnetometer_calibration(
        self, offsets: Sequence[_Float], scale_matrix: Sequence[_Float], timeout_seconds: _Float = 5.0
    ) -> bool: ...
    def set_imu_calibration(
        self,
        accel_offsets: Sequence[_Float],
        accel_scale_matrix: Sequence[_Float],
        gyro_offsets: Sequence[_Float],
        gyro_scale_matrix: Sequence[_Float],
        timeout_seconds: _Float = 5.0,
    ) -> bool: ...
    def get_calibration(self, timeout_seconds: _Float = 5.0) -> CalibrationValues | None: ...
    def run_and_apply_magnetometer_calibration(
        self, collection_duration_seconds: _Float, apply_timeout_seconds: _Float = 5.0
    ) -> bool | None:
        """Runs a blocking magnetometer calibration sequence.

        This function will:
        1. Start the calibration listener.
        2. Sleep for `collection_duration_seconds` (blocking the script).
        3. Stop the listener and calculate the result.
        4. Apply the result to the device if successful."""
    def cancel(self, timeout_seconds: _Float = 5.0) -> bool: ...
    def reboot(self) -> None: ...
    def is_running(self) -> bool: ...
    def __enter__(self) -> TYRNClient: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_value: BaseException | None,
        _traceback: TracebackType | None,
    ) -> None: ...

@final
class MockDeviceHandle:
    def inject_response(self, identifier: int, payload: _Payload) -> None: ...
    def wait_for_command_identifier(self, timeout_seconds: _Float) -> int | None: ...

@final
class TYRNDataPacket:
    """Represents processed telemetry with derived fields included."""

    __struct_fields__: list[str]
    def __new__(
        cls,
        timestamp_seconds: _Float,
        temperature_celsius: _Float,
        pressure_pascals: _Float,
        raw_acceleration_x_gs: _Float,
        raw_acceleration_y_gs: _Float,
        raw_acceleration_z_gs: _Float,
        raw_angular_rate_x_deg_per_s: _Float,
        raw_angular_rate_y_deg_per_s: _Float,
        raw_angular_rate_z_deg_per_s: _Float,
        magnetic_field_x_microteslas: _Float,
        magnetic_field_y_microteslas: _Float,
        magnetic_field_z_microteslas: _Float,
        est_position_z_meters: _Float,
        est_velocity_z_meters_per_s: _Float,
        est_quaternion_w: _Float,
        est_quaternion_x: _Float,
        est_quaternion_y: _Float,
        est_quaternion_z: _Float,
    ) -> TYRNDataPacket: ...
    @staticmethod
    def default_zero() -> TYRNDataPacket: ...
    def as_dict(self) -> dict[str, float]: ...
    @property
    def timestamp_seconds(self) -> float: ...
    @property
    def temperature_celsius(self) -> float: ...
    @property
    def pressure_pascals(self) -> float: ...
    @property
    def raw_acceleration_x_gs(self) -> float: ...
    @property
    def raw_acceleration_y_gs(self) -> float: ...
    @property
    def raw_acceleration_z_gs(self) -> float: ...
    @property
    def raw_rotated_acceleration_x_gs(self) -> float: ...
    @property
    def raw_rotated_acceleration_y_gs(self) -> float: ...
    @property
    def raw_rotated_acceleration_z_gs(self) -> float: ...
    @property
    def est_tilt_angle_degrees(self) -> float: ...
    @property
    def raw_angular_rate_x_deg_per_s(self) -> float: ...
    @property
    def raw_angular_rate_y_deg_per_s(self) -> float: ...
    @property
    def raw_angular_rate_z_deg_per_s(self) -> float: ...
    @property
    def magnetic_field_x_microteslas(self) -> float: ...
    @property
    def magnetic_field_y_microteslas(self) -> float: ...
    @property
    def magnetic_field_z_microteslas(self) -> float: ...
    @property
    def est_position_z_meters(self) -> float: ...
    @property
    def est_velocity_z_meters_per_s(self) -> float: ...
    @property
    def est_mach_number(self) -> float: ...
    @property
    def est_quaternion_w(self) -> float: ...
    @property
    def est_quaternion_x(self) -> float: ...
    @property
    def est_quaternion_y(self) -> float: ...
    @property
    def est_quaternion_z(self) -> float: ...

@final
class DeviceProtocol:
    """Represents the communication protocol used by the TYRN device."""

    USB: DeviceProtocol
    UART: DeviceProtocol
    I2C: DeviceProtocol
    SPI: DeviceProtocol
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: None  # type: ignore[assignment]

@final
class DeviceInfo:
    """Represents the information of the TYRN device."""

    firmware_version: str
    id: int

@final
class DeviceConfig:
    """Represents the configuration settings of the TYRN device."""

    name: str
    frequency: int
    protocol: DeviceProtocol

@final
class CalibrationValues:
    """Represents the calibration values for the TYRN device. All matrices
    are stored in row-major order."""

    imu_accelerometer_offsets: list[float]
    imu_accelerometer_scale_matrix: list[float]
    imu_gyroscope_offsets: list[float]
    imu_gyroscope_scale_matrix: list[float]
    magnetometer_offsets: list[float]
    magnetometer_scale_matrix: list[float]

