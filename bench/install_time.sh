#!/usr/bin/env bash
# How long pip takes to install the x86_64 CPython 3.11 wheel and to build and install the
# source distribution, both from dist/ (tools/build_wheels.sh), one after the other in the same
# run, each into a new virtual environment of the machine's python3 with pip's cache off.
# The source build needs the build tools (tools/install_deps.sh) and uses no ccache.
set -euo pipefail
cd "$(dirname "$0")/.."
wheel=$(echo dist/tyrn_client-*-cp311-cp311-*x86_64.whl)
sdist=$(echo dist/tyrn_client-*.tar.gz)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {  # label file
  python3 -m venv "$work/$1"
  local start end
  start=$(date +%s.%N)
  env -u CMAKE_CXX_COMPILER_LAUNCHER "$work/$1/bin/python" -m pip install -q --no-cache-dir "$2"
  end=$(date +%s.%N)
  "$work/$1/bin/python" -c 'import tyrn_client, tyrn._native'
  printf '%-6s %-60s %6.1f s\n' "$1" "$(basename "$2")" "$(echo "$end - $start" | bc)"
}

measure wheel "$wheel"
measure source "$sdist"
