"""Running out of memory inside the module: a MemoryError, never an abort, and nothing lost.

The address-space limit is set in a child process, after the packets are queued and the
client is stopped, so no background thread allocates meanwhile; the limit is lifted again
before the child reads the packets a second time.
"""
import os
import subprocess
import sys
import textwrap

import pytest

PACKETS = 200_000
PACKET_BYTES = 96  # the native record behind each packet object

CHILD = textwrap.dedent("""
    import ctypes, resource, sys
    import tyrn_client, wire

    # One malloc arena (M_ARENA_MAX): a thread's arena reserves address space that a failed
    # allocation would fall back on. Large blocks always get address space of their own
    # (M_MMAP_THRESHOLD), not memory the heap kept after earlier frees.
    libc = ctypes.CDLL(None)
    libc.mallopt(-8, 1)
    libc.mallopt(-3, 1 << 17)
    count, margin = int(sys.argv[1]), int(sys.argv[2])
    client, handle = tyrn_client.TYRNClient.new_mock(timeout=0.01)
    client.start()
    batch = [wire.telemetry_values(timestamp=float(i)) for i in range(wire.MAX_FRAMES_PER_CARRIER)]
    (identifier, payload), = wire.carrier_payloads(wire.data_frame(v) for v in batch)
    carriers = count // len(batch)
    for start in range(0, carriers, 500):
        for _ in range(min(500, carriers - start)):
            handle.inject_response(identifier, payload)
        # The reader delivers telemetry before a response that follows it, so the answer
        # means every packet so far is queued. Waiting for it in rounds keeps the link's
        # buffer small: its freed memory would otherwise be reused below the limit.
        handle.inject_response(wire.CMD_GET_DEVICE_INFO, wire.device_info_payload(1, b"x"))
        assert client.get_device_info(60.0) is not None
    client.stop()

    def address_space():
        with open("/proc/self/status") as status:
            line = next(line for line in status if line.startswith("VmSize:"))
        return int(line.split()[1]) * 1024

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    outcome, first = "returned", []
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + margin, hard))
    try:
        first = client.get_data_packets()
    except MemoryError:
        outcome = "MemoryError"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    packets = first + client.get_data_packets()
    in_order = all(p.timestamp_seconds == i % len(batch) for i, p in enumerate(packets))
    print(outcome, len(packets), in_order)
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than any limit allows")
@pytest.mark.parametrize("margin", [
    1 << 20,  # the native copy of the queue cannot be made
    PACKETS * PACKET_BYTES + (2 << 20),  # the copy fits, the packet objects do not
], ids=["native", "objects"])
def test_get_data_packets_out_of_memory_loses_no_packet(margin):
    # A free-threaded interpreter's allocator (mimalloc) reserves address space far ahead;
    # small reservations make its object allocations meet the limit too.
    env = dict(os.environ, MIMALLOC_ARENA_RESERVE="4MiB")
    child = subprocess.run(
        [sys.executable, "-c", CHILD, str(PACKETS), str(margin)],
        cwd=os.path.dirname(__file__), env=env, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["MemoryError", str(PACKETS), "True"]
