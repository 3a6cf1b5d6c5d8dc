#!/usr/bin/env bash
# Builds a free-threaded (no GIL) CPython 3.13 from Debian 13's python3.13 source package and
# installs it outside the checkout, so that builds and tests can run the extension module under a
# free-threaded interpreter on a Debian 12 host.
#
#   TYRN_FT_PYTHON_PREFIX   install prefix (default /opt/tyrn/python3.13t)
#   TYRN_PYTHON_BUILD_JOBS  parallel make jobs (default 2)
set -euo pipefail
source "$(dirname "$0")/debian_cpython.sh"

prefix="${TYRN_FT_PYTHON_PREFIX:-/opt/tyrn/python3.13t}"
build_debian_cpython build_free_threaded_python "$prefix" "$prefix/bin/python3.13t" \
  'assert not sys._is_gil_enabled()' --disable-gil
