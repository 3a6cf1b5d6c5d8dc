#!/usr/bin/env bash
# Installs the package with pip into a virtual environment per interpreter and runs the
# Python tests: the machine's python3 (GIL build), the same with the extension built under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a free-threaded CPython 3.13 (built
# once by tools/build_free_threaded_python.sh and cached outside the checkout).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cache=${TYRN_CACHE:-$HOME/.cache/tyrn}
ft_prefix=${TYRN_FT_PYTHON_PREFIX:-/opt/tyrn/python3.13t}
mkdir -p "$cache"

# Environment for the test run only (not for pip and the build it starts).
test_env=()

run_suite() {  # label interpreter [pip options...]
  local label=$1 python=$2 venv="$cache/venv-$1"
  shift 2
  printf '\n=== Python tests (%s: %s) ===\n' "$label" "$("$python" -VV | head -n1)"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q --prefer-binary "$@" "$root[test]"
  (cd "$root/tests/python" && env "${test_env[@]}" "$venv/bin/python" -m pytest -q -p no:cacheprovider .)
}

python=$(command -v python3)
run_suite gil "$python"

# The interpreter is not built with the sanitizer, so its runtime is preloaded; leak
# reports would be the interpreter's own, so only memory errors and undefined behaviour fail.
test_env=("LD_PRELOAD=$(g++ -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0
          UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1)
run_suite gil-asan "$python" -C cmake.define.TYRN_SANITIZE=address,undefined \
  -C build-dir="$cache/build-gil-asan"
test_env=()

tools/build_free_threaded_python.sh
run_suite ft "$ft_prefix/bin/python3.13t"
