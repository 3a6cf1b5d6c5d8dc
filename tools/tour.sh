#!/usr/bin/env bash
# The tour: installs what it needs, then runs examples/tour.py against the simulated board.
# Debian packages come from tools/install_deps.sh; the package goes with pip into a virtual
# environment of the machine's python3 under ~/.cache/tyrn (TYRN_CACHE), which later runs reuse.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cache=${TYRN_CACHE:-$HOME/.cache/tyrn}
venv=$cache/venv-tour

tools/install_deps.sh

mkdir -p "$cache"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
# The install is skipped when no file that goes into the package changed since the last one.
stamp=$(find CMakeLists.txt pyproject.toml src python tools -type f \
          ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 |
        sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
if [ "$(cat "$venv/.tour-stamp" 2>/dev/null)" != "$stamp" ] ||
   ! "$venv/bin/python" -c 'import tyrn_client, tyrn.sim' 2>/dev/null; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  # A build directory that outlives the install makes a rerun rebuild only what changed.
  "$venv/bin/python" -m pip install -q --prefer-binary \
    --config-settings=build-dir="$cache/build-tour/{wheel_tag}" "$root"
  echo "$stamp" > "$venv/.tour-stamp"
fi

exec "$venv/bin/python" examples/tour.py "$@"
