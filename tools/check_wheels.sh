#!/usr/bin/env bash
# The release check of the wheels in dist/ (made by tools/build_wheels.sh): each is installed
# into a fresh Debian 12 root that has Python and nothing to build with (no compiler, CMake or
# Eigen) and used there (tools/wheel_smoke.sh). The x86_64 wheels run natively; the aarch64
# wheel runs in an arm64 root under qemu-user, which binfmt_misc starts for each arm64 program
# (qemu-user cannot set a serial port's rate, so there tyrn info gives way to reading the
# simulator's port directly; see tools/wheel_smoke.sh).
# The free-threaded wheel runs on the cached /opt/tyrn/python3.13t, bound into the root: it
# was built on Debian 12 and needs only libraries that Debian 12's python3 brings too.
#
# Needs root (debootstrap, chroot, mounts). The roots are made once and cached in
# $TYRN_CACHE/chroots (default ~/.cache/tyrn); each check works in a new virtual environment.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
root=$(pwd)
cache=${TYRN_CACHE:-$HOME/.cache/tyrn}
ft_prefix=${TYRN_FT_PYTHON_PREFIX:-/opt/tyrn/python3.13t}
mirror=${TYRN_DEBIAN_MIRROR:-http://deb.debian.org/debian}

shopt -s nullglob
wheels=("$root"/dist/*.whl)
if ((${#wheels[@]} == 0)); then
  echo "no wheels in dist/; build them first with tools/build_wheels.sh" >&2
  exit 1
fi

missing=()
for p in debootstrap qemu-user-static; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

# Lets the kernel hand arm64 programs to qemu, also inside a chroot ("F": the emulator is
# opened now, from the host).
register_qemu() {
  local binfmt=/proc/sys/fs/binfmt_misc
  [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt" || return 1
  [ -e "$binfmt/qemu-aarch64" ] || cat /usr/lib/binfmt.d/qemu-aarch64.conf >"$binfmt/register"
}

make_root() {  # arch: prints the path of a finished Debian 12 root for arch
  local arch=$1 dir=$cache/chroots/bookworm-$1
  if [ ! -e "$dir/.tyrn-complete" ]; then
    rm -rf "$dir.partial"
    mkdir -p "$cache/chroots"
    local options=(--variant=minbase --include=python3,python3-venv --arch="$arch")
    if [ "$arch" = amd64 ]; then
      debootstrap "${options[@]}" bookworm "$dir.partial" "$mirror" >&2
    else
      debootstrap "${options[@]}" --foreign bookworm "$dir.partial" "$mirror" >&2
      chroot "$dir.partial" /debootstrap/debootstrap --second-stage >&2
    fi
    touch "$dir.partial/.tyrn-complete"
    rm -rf "$dir"
    mv "$dir.partial" "$dir"
  fi
  echo "$dir"
}

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -l "${mounted[i]}" || echo "could not unmount ${mounted[i]}" >&2
  done
  mounted=()
}
trap unmount_all EXIT
# A signal ends the script through exit, so the mounts are undone then too.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
bind() {  # source target [ro]
  mkdir -p "$2"
  mount --bind "$1" "$2"
  mounted+=("$2")
  if [ "${3:-}" = ro ]; then mount -o remount,bind,ro "$2"; fi
}

check() {  # arch python wheel [emulated]
  local arch=$1 python=$2 wheel=$3 emulated=${4:-} dir
  printf '\n=== %s on Debian 12 %s ===\n' "$(basename "$wheel")" "$arch"
  dir=$(make_root "$arch")
  # The host's way out to PyPI: its name servers and the certificates it trusts (a proxy
  # that inspects TLS signs with its own).
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  bind /etc/ssl/certs "$dir/etc/ssl/certs" ro
  bind /proc "$dir/proc"
  bind /dev "$dir/dev"
  bind /dev/pts "$dir/dev/pts"
  bind "$root/dist" "$dir/mnt/dist" ro
  bind "$root/tools" "$dir/mnt/tools" ro
  if [[ $python == "$ft_prefix"/* ]]; then bind "$ft_prefix" "$dir$ft_prefix" ro; fi
  chroot "$dir" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
    PIP_CERT=/etc/ssl/certs/ca-certificates.crt \
    /bin/bash /mnt/tools/wheel_smoke.sh "$python" "/mnt/dist/$(basename "$wheel")" $emulated
  unmount_all
}

for wheel in "${wheels[@]}"; do
  case $(basename "$wheel") in
    *-cp313t-*x86_64.whl) check amd64 "$ft_prefix/bin/python3.13t" "$wheel" ;;
    *x86_64.whl) check amd64 /usr/bin/python3 "$wheel" ;;
    *aarch64.whl)
      if ! register_qemu; then
        echo "binfmt_misc cannot be set up here, so arm64 programs cannot run; $wheel is unchecked" >&2
        exit 1
      fi
      check arm64 /usr/bin/python3 "$wheel" emulated
      ;;
    *) echo "no check for $wheel" >&2; exit 1 ;;
  esac
done
printf '\nEvery wheel installed and worked on a machine without build tools.\n'
