#!/usr/bin/env bash
# Builds a free-threaded (no GIL) CPython 3.13 from the upstream tarball shipped in Debian 13's
# python3.13 source package and installs it outside the checkout, so that builds and tests can run
# the extension module under a free-threaded interpreter on a Debian 12 host.
#
#   TYRN_FT_PYTHON_PREFIX  install prefix (default /opt/tyrn/python3.13t)
#   TYRN_FT_PYTHON_JOBS    parallel make jobs (default 2)
#
# Needs root (apt). Only a deb-src entry for trixie is added: no trixie binary package can be
# installed or upgraded through it, so the host stays a plain bookworm system.
set -euo pipefail

PREFIX="${TYRN_FT_PYTHON_PREFIX:-/opt/tyrn/python3.13t}"
JOBS="${TYRN_FT_PYTHON_JOBS:-2}"
PYTHON="$PREFIX/bin/python3.13t"
SOURCES_FILE=/etc/apt/sources.list.d/tyrn-trixie-src.sources
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

log() { printf '[build_free_threaded_python] %s\n' "$*" >&2; }

interpreter_works() {
  [[ -x "$PYTHON" ]] &&
    "$PYTHON" -c 'import sys; assert sys.version_info[:2] == (3, 13); assert not sys._is_gil_enabled()' \
      >/dev/null 2>&1 &&
    "$PYTHON" -m pip --version >/dev/null 2>&1
}

if interpreter_works; then
  log "cached interpreter at $PYTHON works; nothing to do"
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  log "must run as root (it installs build dependencies with apt-get)"
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# The trixie archive keys ship in bookworm's debian-archive-keyring; an older keyring without them
# is replaced by the one from bookworm's own updates before trusting trixie's Sources index.
keyring_covers_trixie() {
  local uids
  uids="$(gpg --no-default-keyring --keyring "$KEYRING" --with-colons --list-keys 2>/dev/null)" ||
    return 1
  [[ "$uids" == *"(13/trixie)"* ]]
}
if ! command -v gpg >/dev/null; then
  apt-get update
  apt-get install -y --no-install-recommends gpg
fi
if ! keyring_covers_trixie; then
  log "archive keyring lacks the trixie keys; upgrading debian-archive-keyring from bookworm"
  apt-get update
  apt-get install -y --only-upgrade debian-archive-keyring
  if ! keyring_covers_trixie; then
    log "no keyring covering trixie is available; refusing to add an unsigned source"
    exit 1
  fi
fi

# Source packages only ("deb-src"): apt never considers them for installing or upgrading.
wanted_sources="Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: $KEYRING"
if [[ ! -f "$SOURCES_FILE" || "$(cat "$SOURCES_FILE")" != "$wanted_sources" ]]; then
  log "writing $SOURCES_FILE"
  printf '%s\n' "$wanted_sources" >"$SOURCES_FILE"
fi

apt-get update

# Build dependencies come from bookworm: `apt-get build-dep` against the trixie source would pull
# trixie binaries. Optional modules without their library (tkinter) are simply left out; bookworm
# has no libmpdec-dev, so _decimal uses the copy bundled with CPython.
apt-get install -y --no-install-recommends \
  build-essential dpkg-dev pkg-config xz-utils \
  libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev \
  libncurses-dev uuid-dev libgdbm-dev libgdbm-compat-dev libexpat1-dev

workdir="$(mktemp -d /tmp/tyrn-ft-python.XXXXXX)"
trap 'rm -rf "$workdir"' EXIT
cd "$workdir"

# Download only: Debian's patches target its own packaging layout; the upstream tarball inside the
# source package builds as is. The directory belongs to apt's download user so the download runs
# sandboxed.
if id _apt >/dev/null 2>&1; then chown _apt "$workdir"; fi
apt-get source --download-only python3.13/trixie
shopt -s nullglob
orig=(python3.13_*.orig.tar.{xz,gz,bz2})
shopt -u nullglob
if [[ ${#orig[@]} -ne 1 ]]; then
  log "expected exactly one upstream tarball in the source package, found: ${orig[*]:-none}"
  exit 1
fi
log "unpacking ${orig[0]}"
mkdir src
tar -xf "${orig[0]}" -C src --strip-components=1

cd src
./configure --disable-gil --prefix="$PREFIX" --with-ensurepip=install
make -j"$JOBS"
mkdir -p "$PREFIX"
make install

if ! interpreter_works; then
  log "installed interpreter at $PYTHON fails its check (GIL disabled, pip usable)"
  exit 1
fi
log "installed $("$PYTHON" -VV) at $PREFIX"
"$PYTHON" -m pip --version
