"""Shared objects used from several threads at once. On a free-threaded interpreter the
threads really run in parallel; every access either works or meets the borrow
RuntimeError, and no read ever sees half of a write."""
import inspect
import threading

import pytest

import wire
from conftest import FREE_THREADED
from tyrn_client import DeviceProtocol, TYRNDataPacket

BORROW_MESSAGES = {"Already borrowed", "Already mutably borrowed"}
ROUNDS = 3000
PARAMETERS = list(inspect.signature(TYRNDataPacket).parameters)


def run_threads(targets):
    errors = []
    barrier = threading.Barrier(len(targets))

    def wrap(target):
        def body():
            barrier.wait()
            try:
                target()
            except BaseException as error:
                errors.append(error)
        return body

    threads = [threading.Thread(target=wrap(t)) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


@pytest.fixture
def records(started):
    client, handle = started
    handle.inject_response(wire.CMD_GET_CALIBRATION, wire.calibration_payload([0.0] * 36))
    handle.inject_response(wire.CMD_GET_DEVICE_CONFIG, wire.device_config_payload(b"a", 1, 1))
    return client.get_calibration(2.0), client.get_device_config(2.0)


def test_calibration_values_shared_by_readers_and_writers(records):
    calibration, _ = records
    refused = {"read": 0, "write": 0}

    def writer(value):
        def body():
            for _ in range(ROUNDS):
                try:
                    calibration.magnetometer_scale_matrix = [value] * 9
                except RuntimeError as error:
                    assert str(error) in BORROW_MESSAGES
                    refused["write"] += 1
        return body

    def reader():
        for _ in range(ROUNDS):
            try:
                matrix = calibration.magnetometer_scale_matrix
            except RuntimeError as error:
                assert str(error) == "Already mutably borrowed"
                refused["read"] += 1
                continue
            assert len(set(matrix)) == 1, matrix  # never a torn write

    run_threads([writer(1.0), writer(2.0), reader, reader])
    assert calibration.magnetometer_scale_matrix in ([1.0] * 9, [2.0] * 9)
    if not FREE_THREADED:
        assert refused == {"read": 0, "write": 0}


def test_device_config_text_shared_by_readers_and_writers(records):
    _, config = records
    names = ["short", "a much longer name that no small-string buffer holds" * 3]

    def writer(name):
        def body():
            for _ in range(ROUNDS):
                try:
                    config.name = name
                    config.protocol = DeviceProtocol.I2C
                except RuntimeError as error:
                    assert str(error) in BORROW_MESSAGES
        return body

    def reader():
        for _ in range(ROUNDS):
            try:
                assert config.name in names + ["a"]
                assert config.protocol in (DeviceProtocol.USB, DeviceProtocol.I2C)
            except RuntimeError as error:
                assert str(error) == "Already mutably borrowed"

    run_threads([writer(names[0]), writer(names[1]), reader, reader])


def test_packets_made_and_freed_on_many_threads():
    shared = []
    lock = threading.Lock()

    def maker(seed):
        def body():
            for i in range(ROUNDS):
                packet = TYRNDataPacket(*([float(seed)] * len(PARAMETERS)))
                assert packet.pressure_pascals == float(seed)
                with lock:
                    shared.append(packet)
                    if len(shared) > 50:
                        del shared[:25]  # freed here, possibly made on another thread
        return body

    run_threads([maker(s) for s in range(4)])


def test_bytearray_payload_changing_under_another_thread(started):
    client, handle = started
    payload = bytearray(b"\x01" * 64)
    stop = threading.Event()

    def mutate():
        while not stop.is_set():
            payload.extend(b"\x02" * 64)
            del payload[64:]

    thread = threading.Thread(target=mutate)
    thread.start()
    try:
        for _ in range(ROUNDS):
            handle.inject_response(wire.CMD_CANCEL, payload)
    finally:
        stop.set()
        thread.join()
    assert client.cancel(2.0) is True
