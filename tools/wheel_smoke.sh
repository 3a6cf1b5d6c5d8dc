#!/usr/bin/env bash
# Run by tools/check_wheels.sh inside a fresh Debian root: installs one wheel into a new
# virtual environment and uses it as a user would, with no build tools on the machine.
#   wheel_smoke.sh PYTHON WHEEL [emulated]
# "emulated" (under qemu-user): qemu-user 7.2 has no TCSETS2 ioctl, which the client needs to
# set the link's rate, so the simulator's port is read plainly instead of by tyrn info.
set -euo pipefail
python=$1 wheel=$2 emulated=${3:-}
venv=/tmp/tyrn-smoke-venv checker=/tmp/tyrn-smoke-mypy

for tool in cc gcc g++ c++ cmake ninja make; do
  if command -v "$tool" >/dev/null; then
    echo "smoke: $tool is installed here; this root does not stand for a user's machine" >&2
    exit 1
  fi
done
if [ -e /usr/include/eigen3 ] || [ -e /usr/share/eigen3 ]; then
  echo "smoke: Eigen is installed here" >&2
  exit 1
fi

rm -rf "$venv" "$checker"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --no-cache-dir "$wheel"
# mypy runs on the root's own python3 (it has no wheels for a free-threaded interpreter) and
# looks for the stub among the packages of the interpreter under test.
/usr/bin/python3 -m venv "$checker"
"$checker/bin/python" -m pip install -q --no-cache-dir mypy
cd "$(mktemp -d)"

echo "--- version"
"$venv/bin/python" - "$wheel" <<'PY'
import os, sys, sysconfig, tyrn_client
version = os.path.basename(sys.argv[1]).split("-")[1]
assert tyrn_client.__version__ == version, (tyrn_client.__version__, version)
if sysconfig.get_config_var("Py_GIL_DISABLED"):
    assert not sys._is_gil_enabled(), "importing tyrn_client turned the GIL on"
print("tyrn_client", tyrn_client.__version__, "on", sys.version.split()[0], sys.platform)
PY

echo "--- a mock client's round trip"
"$venv/bin/python" - <<'PY'
from tyrn_client import TYRNClient
client, device = TYRNClient.new_mock(timeout=0.05)
with client:
    device.inject_response(1, (42).to_bytes(8, "little") + b"1.2.3\0\0\0")
    info = client.get_device_info(timeout_seconds=5.0)
    assert (info.id, info.firmware_version) == (42, "1.2.3"), (info.id, info.firmware_version)
    assert device.wait_for_command_identifier(5.0) == 1
print("device", info.id, "firmware", info.firmware_version)
PY

echo "--- the stub, as mypy finds it"
printf 'import tyrn_client\npacket: tyrn_client.TYRNDataPacket = tyrn_client.TYRNDataPacket.default_zero()\n' >typed.py
"$checker/bin/mypy" --strict --no-incremental --python-executable "$venv/bin/python" typed.py

echo "--- tyrn sim and tyrn info"
# The simulator's first line is its port; read blocks until it comes (or the time-out).
exec {sim_out}< <(exec "$venv/bin/tyrn" sim --profile rest --duration 120)
sim_pid=$!
read -r -t 60 -u "$sim_out" port
if [ "$emulated" = emulated ]; then
  "$venv/bin/python" - "$port" <<'PY'
import os, select, sys, tty
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOCTTY)
tty.setraw(fd)
ready, _, _ = select.select([fd], [], [], 60)
assert ready and os.read(fd, 64), "no telemetry from tyrn-sim"
print("tyrn-sim sends telemetry on", sys.argv[1])
PY
else
  "$venv/bin/tyrn" info "$port"
fi
kill -INT "$sim_pid"
status=0
wait "$sim_pid" || status=$?
[ "$status" -eq 130 ] || { echo "smoke: tyrn sim ended with $status after SIGINT" >&2; exit 1; }
echo "smoke: all passed"
