# Sourced by the scripts that build a CPython 3.13 variant (build_free_threaded_python.sh,
# build_debug_python.sh): builds it from the upstream tarball shipped in Debian 13's python3.13
# source package and installs it outside the checkout, on a Debian 12 host.
#
# Needs root (apt). Only a deb-src entry for trixie is added: no trixie binary package can be
# installed or upgraded through it, so the host stays a plain bookworm system.

# build_debian_cpython LABEL PREFIX PYTHON CHECK [configure options...]
#   LABEL   tag of the log lines
#   PREFIX  install prefix
#   PYTHON  the interpreter as installed under PREFIX
#   CHECK   Python statements (sys imported) that hold only for the wanted variant
# Does nothing when PYTHON already passes CHECK and has pip.
build_debian_cpython() {
  local label=$1 prefix=$2 python=$3 check=$4
  shift 4
  local jobs="${TYRN_PYTHON_BUILD_JOBS:-2}"
  local sources_file=/etc/apt/sources.list.d/tyrn-trixie-src.sources
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  # Another build of this kind may hold apt's locks for a while.
  local apt=(apt-get -o DPkg::Lock::Timeout=900)

  log() { printf '[%s] %s\n' "$label" "$*" >&2; }
  interpreter_works() {
    [[ -x "$python" ]] &&
      "$python" -c "import sys; assert sys.version_info[:2] == (3, 13); $check" >/dev/null 2>&1 &&
      "$python" -m pip --version >/dev/null 2>&1
  }

  if interpreter_works; then
    log "cached interpreter at $python works; nothing to do"
    return 0
  fi

  if [[ $(id -u) -ne 0 ]]; then
    log "must run as root (it installs build dependencies with apt-get)"
    return 1
  fi

  export DEBIAN_FRONTEND=noninteractive

  # The trixie archive keys ship in bookworm's debian-archive-keyring; an older keyring without
  # them is replaced by the one from bookworm's own updates before trusting trixie's Sources index.
  keyring_covers_trixie() {
    local uids
    uids="$(gpg --no-default-keyring --keyring "$keyring" --with-colons --list-keys 2>/dev/null)" ||
      return 1
    [[ "$uids" == *"(13/trixie)"* ]]
  }
  if ! command -v gpg >/dev/null; then
    "${apt[@]}" update
    "${apt[@]}" install -y --no-install-recommends gpg
  fi
  if ! keyring_covers_trixie; then
    log "archive keyring lacks the trixie keys; upgrading debian-archive-keyring from bookworm"
    "${apt[@]}" update
    "${apt[@]}" install -y --only-upgrade debian-archive-keyring
    if ! keyring_covers_trixie; then
      log "no keyring covering trixie is available; refusing to add an unsigned source"
      return 1
    fi
  fi

  # Source packages only ("deb-src"): apt never considers them for installing or upgrading.
  local wanted_sources="Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: $keyring"
  if [[ ! -f "$sources_file" || "$(cat "$sources_file")" != "$wanted_sources" ]]; then
    log "writing $sources_file"
    printf '%s\n' "$wanted_sources" >"$sources_file"
  fi

  "${apt[@]}" update

  # Build dependencies come from bookworm: `apt-get build-dep` against the trixie source would pull
  # trixie binaries. Optional modules without their library (tkinter) are simply left out; bookworm
  # has no libmpdec-dev, so _decimal uses the copy bundled with CPython.
  "${apt[@]}" install -y --no-install-recommends \
    build-essential dpkg-dev pkg-config xz-utils \
    libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev \
    libncurses-dev uuid-dev libgdbm-dev libgdbm-compat-dev libexpat1-dev

  local workdir
  workdir="$(mktemp -d /tmp/tyrn-python-build.XXXXXX)"
  # shellcheck disable=SC2064  # the directory is fixed now
  trap "rm -rf '$workdir'" EXIT
  (
    cd "$workdir"
    # Download only: Debian's patches target its own packaging layout; the upstream tarball
    # inside the source package builds as is. The directory belongs to apt's download user so
    # the download runs sandboxed.
    if id _apt >/dev/null 2>&1; then chown _apt "$workdir"; fi
    "${apt[@]}" source --download-only python3.13/trixie
    shopt -s nullglob
    local orig=(python3.13_*.orig.tar.{xz,gz,bz2})
    shopt -u nullglob
    if [[ ${#orig[@]} -ne 1 ]]; then
      log "expected exactly one upstream tarball in the source package, found: ${orig[*]:-none}"
      exit 1
    fi
    log "unpacking ${orig[0]}"
    mkdir src
    tar -xf "${orig[0]}" -C src --strip-components=1

    cd src
    ./configure "$@" --prefix="$prefix" --with-ensurepip=install
    make -j"$jobs"
    mkdir -p "$prefix"
    make install
  )

  if ! interpreter_works; then
    log "installed interpreter at $python fails its check ($check; pip usable)"
    return 1
  fi
  log "installed $("$python" -VV) at $prefix"
  "$python" -m pip --version
}
