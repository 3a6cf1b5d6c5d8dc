#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the fuzzers, the benchmarks and the
# Python builds need.
# Does nothing for packages that are already there.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libeigen3-dev libgtest-dev libgmock-dev
          libbenchmark-dev clang libclang-rt-14-dev clang-format)
# The dashboard's browser tests drive Debian's headless Chromium through its WebDriver.
packages+=(chromium chromium-driver)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# The Python builds need a python3 with venv, pip and the C API headers; Debian splits
# those out of python3 (an interpreter of another origin usually has them).
python_ready() {
  command -v python3 >/dev/null &&
    python3 - <<'PY'
import ensurepip, os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))
PY
}
python_ready || missing+=(python3 python3-venv python3-dev)

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
