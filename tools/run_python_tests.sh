#!/usr/bin/env bash
# Installs the package with pip into a virtual environment per interpreter and runs the
# Python tests: the machine's python3 (GIL build) and a free-threaded CPython 3.13
# (built once by tools/build_free_threaded_python.sh and cached outside the checkout).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cache=${TYRN_CACHE:-$HOME/.cache/tyrn}
ft_prefix=${TYRN_FT_PYTHON_PREFIX:-/opt/tyrn/python3.13t}
mkdir -p "$cache"

run_suite() {  # label interpreter
  local label=$1 python=$2 venv="$cache/venv-$1"
  printf '\n=== Python tests (%s: %s) ===\n' "$label" "$("$python" -VV | head -n1)"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q --prefer-binary "$root[test]"
  (cd "$root/tests/python" && "$venv/bin/python" -m pytest -q -p no:cacheprovider .)
}

run_suite gil "$(command -v python3)"

tools/build_free_threaded_python.sh
run_suite ft "$ft_prefix/bin/python3.13t"
