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
stamp=$(find CMakeLists.txt pyproject.toml src sim python tools -type f \
          ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 |
        sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
if [ "$(cat "$venv/.tour-stamp" 2>/dev/null)" != "$stamp" ] ||
   ! "$venv/bin/python" -c 'import tyrn_client, tyrn.sim' 2>/dev/null; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  echo "Building tyrn_client: a few minutes the first time, then only what changed."
  # A build directory that outlives the install makes a rerun rebuild only what changed. The
  # build's steps ([12/80] ...) are shown as they go; all of pip's output goes to the log,
  # whose end is shown if the build fails.
  log=$cache/tour-install.log
  if ! "$venv/bin/python" -m pip install -v --prefer-binary \
       --config-settings=build-dir="$cache/build-tour/{wheel_tag}" "$root" 2>&1 |
       tee "$log" | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' || true; }; then
    echo "The build failed; the end of $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  echo "$stamp" > "$venv/.tour-stamp"
fi

exec "$venv/bin/python" examples/tour.py "$@"
