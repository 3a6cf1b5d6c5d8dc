"""The mock-device tour shown in the README runs as written and prints what it says."""
import textwrap

TOUR = textwrap.dedent('''
    import tyrn_client
    from tyrn_client import DeviceProtocol, TYRNClient

    client, device = TYRNClient.new_mock(timeout=0.05)
    with client:  # start() now, stop() on leaving
        # Play the device: queue its answer first, then ask.
        device.inject_response(1, (42).to_bytes(8, "little") + b"1.2.3\\0\\0\\0")
        info = client.get_device_info(timeout_seconds=1.0)
        print(info.id, info.firmware_version)           # 42 1.2.3
        print(device.wait_for_command_identifier(1.0))  # 1, the get-device-info command

        device.inject_response(3, b"\\x01")  # acknowledge the next set-config command
        print(client.set_device_config("rocket", 100, DeviceProtocol.UART))  # True

        print(client.cancel(timeout_seconds=0.1))  # False: nobody answered in time
        print(client.get_data_packets())           # []: the mock device sends no telemetry

    packet = tyrn_client.TYRNDataPacket.default_zero()
    print(packet.est_quaternion_w, len(packet.as_dict()))  # 1.0 23
''')


def test_readme_tour_runs_and_prints_what_its_comments_say(capsys):
    exec(compile(TOUR, "README tour", "exec"), {"__name__": "readme_tour"})
    assert capsys.readouterr().out.splitlines() == [
        "42 1.2.3", "1", "True", "False", "[]", "1.0 23"]
