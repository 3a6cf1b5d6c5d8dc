#!/usr/bin/env bash
# Installs the package with pip into a virtual environment per interpreter and runs the
# Python tests: the machine's python3 (GIL build) followed by mypy over the pure-Python
# package and the examples, the same with the extension built under
# AddressSanitizer and UndefinedBehaviorSanitizer, a free-threaded CPython 3.13, and a
# reference-leak check of the tests that drive the C API under a debug CPython 3.13 (both
# interpreters built once by tools/build_*_python.sh and cached outside the checkout).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cache=${TYRN_CACHE:-$HOME/.cache/tyrn}
ft_prefix=${TYRN_FT_PYTHON_PREFIX:-/opt/tyrn/python3.13t}
debug_prefix=${TYRN_DEBUG_PYTHON_PREFIX:-/opt/tyrn/python3.13d}
mkdir -p "$cache"
# tools/install_deps.sh installs Chromium, so the dashboard's browser tests fail rather than
# skip when it is missing.
export TYRN_REQUIRE_BROWSER=1

# Environment for the test run only (not for pip and the build it starts).
test_env=()

# Arguments of pytest for the next run_suite (default: every test).
pytest_args=(.)

run_suite() {  # label interpreter pip-install-arguments...
  local label=$1 python=$2 venv="$cache/venv-$1"
  shift 2
  printf '\n=== Python tests (%s: %s) ===\n' "$label" "$("$python" -VV | head -n1)"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q --prefer-binary "$@"
  (cd "$root/tests/python" &&
    env "${test_env[@]}" "$venv/bin/python" -m pytest -q -p no:cacheprovider "${pytest_args[@]}")
}

python=$(command -v python3)
# The recordings' extras too, so their tests run here rather than being skipped.
run_suite gil "$python" "$root[test,analysis,typecheck,ros2,report,imu,noise,dataset,polars,bridge]"

# The pure-Python package and the examples, strictly typed against the installed stub
# package of tyrn_client (not a path in the tree); [tool.mypy] in pyproject.toml.
printf '\n=== mypy (strict) ===\n'
(cd "$root" && "$cache/venv-gil/bin/python" -m mypy --cache-dir "$cache/mypy" python/tyrn examples)

# The interpreter is not built with the sanitizer, so its runtime is preloaded; leak
# reports would be the interpreter's own, so only memory errors and undefined behaviour fail.
test_env=("LD_PRELOAD=$(g++ -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0
          UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1)
run_suite gil-asan "$python" -C cmake.define.TYRN_SANITIZE=address,undefined \
  -C build-dir="$cache/build-gil-asan" "$root[test,record]"
test_env=()

tools/build_free_threaded_python.sh
run_suite ft "$ft_prefix/bin/python3.13t" "$root[test]"

# Each test of the files that drive the C API runs 3 times to warm up and 3 times counted
# (tests/python/refleaks.py); a test whose counted runs all leak references or memory
# blocks fails. numpy is left out: its wheels are built for a release interpreter, whose
# reference counting the debug interpreter's totals do not see, so it would read as leaks.
tools/build_debug_python.sh
pytest_args=(-p refleaks --refleaks=3:3 test_binding.py test_conversions.py
             test_hostile_arguments.py test_value_classes.py test_panics_and_threads.py
             test_client_tour.py test_telemetry.py test_module.py test_signatures.py
             test_concurrency.py test_native.py test_native_recording.py)
run_suite debug-refleaks "$debug_prefix/bin/python3.13d" -C build-dir="$cache/build-debug" \
  "$root" pytest
