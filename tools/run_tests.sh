#!/usr/bin/env bash
# Builds everything and runs every test: C++ tests (plain, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer for the client), the fuzzers for a short
# bounded time, a format check, and the Python tests on the machine's python3 (also with the
# extension under the sanitizers) and on a free-threaded CPython (built once and cached
# outside the checkout).
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${TYRN_JOBS:-$(nproc)}

step() { printf '\n=== %s ===\n' "$*"; }

step "Dependencies"
tools/install_deps.sh

build_and_test() {  # build-dir ctest-args cmake-args...
  local dir=$1 ctest_args=$2
  shift 2
  cmake -S "$root" -B "$dir" -G Ninja -DTYRN_BUILD_PYTHON=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" $ctest_args
}

step "C++ tests (Release)"
build_and_test build/release "" -DCMAKE_BUILD_TYPE=Release

step "C++ tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
build_and_test build/asan "" -DCMAKE_BUILD_TYPE=Debug -DTYRN_SANITIZE=address,undefined \
  -DTYRN_BUILD_BENCH=OFF -DTYRN_BUILD_SIM=OFF

step "C++ client tests (ThreadSanitizer)"
build_and_test build/tsan "-L client" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTYRN_SANITIZE=thread \
  -DTYRN_BUILD_BENCH=OFF -DTYRN_BUILD_SIM=OFF

if [ -x tools/run_fuzzers.sh ]; then
  step "Fuzzers (${FUZZ_SECONDS:=30} s each)"
  FUZZ_SECONDS=$FUZZ_SECONDS tools/run_fuzzers.sh "$root/build/fuzz"
fi

step "Format check"
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} files clean"

if [ -f pyproject.toml ]; then
  tools/run_python_tests.sh
fi
