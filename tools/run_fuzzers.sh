#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded time.
# Usage: tools/run_fuzzers.sh [build-dir]   (default build-fuzz in the checkout)
#   FUZZ_SECONDS     seconds per target (default 30)
#   FUZZ_CORPUS_DIR  where corpora and crash inputs live (default fuzz-corpus/, ignored by git)
# fuzz/<target>.options holds the target's own libFuzzer flags, one per line (paths relative
# to the checkout), e.g. its -max_len and -dict.
# Exits non-zero if any target finds a crash, a leak or a failed check.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-30}
corpus_root=${FUZZ_CORPUS_DIR:-$root/fuzz-corpus}
jobs=${TYRN_JOBS:-2}

targets=()
for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done

# Only the fuzz targets and the core library they link are built: the rest of the project
# is not meant for this compiler and these flags.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="${CXX:-clang++}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTYRN_BUILD_FUZZ=ON -DTYRN_BUILD_TESTS=OFF \
  -DTYRN_BUILD_BENCH=OFF -DTYRN_BUILD_SIM=OFF -DTYRN_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

failed=()
for name in "${targets[@]}"; do
  corpus=$corpus_root/$name
  mkdir -p "$corpus"
  options=()
  if [[ -f fuzz/$name.options ]]; then
    while read -r flag _; do
      [[ -z $flag || $flag == \#* ]] || options+=("$flag")
    done <"fuzz/$name.options"
  fi
  printf '\n--- %s: %s s %s ---\n' "$name" "$seconds" "${options[*]:-}"
  if ! "$build/$name" -max_total_time="$seconds" -print_final_stats=1 "${options[@]}" \
      -artifact_prefix="$corpus_root/$name-" "$corpus"; then
    failed+=("$name")
  fi
done

if ((${#failed[@]})); then
  echo "Fuzzers with findings: ${failed[*]} (inputs in $corpus_root)" >&2
  exit 1
fi
echo "All fuzzers ran ${seconds} s without findings."
