#!/usr/bin/env bash
# Builds a debug CPython 3.13 (--with-pydebug: reference totals, allocated-block counts and the
# interpreter's own assertions) from Debian 13's python3.13 source package and installs it outside
# the checkout, for the extension module's reference-leak check.
#
#   TYRN_DEBUG_PYTHON_PREFIX  install prefix (default /opt/tyrn/python3.13d)
#   TYRN_PYTHON_BUILD_JOBS    parallel make jobs (default 2)
set -euo pipefail
source "$(dirname "$0")/debian_cpython.sh"

prefix="${TYRN_DEBUG_PYTHON_PREFIX:-/opt/tyrn/python3.13d}"
build_debian_cpython build_debug_python "$prefix" "$prefix/bin/python3.13d" \
  "assert hasattr(sys, 'gettotalrefcount')" --with-pydebug
