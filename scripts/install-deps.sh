#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when missing.
# With --generator: only what building the generator needs (scripts/run-example.sh).
set -euo pipefail
pkgs=(cmake ninja-build g++ gcc libssl-dev)
generator_only=0
[ "${1:-}" = --generator ] && generator_only=1
if [ $generator_only = 0 ]; then
  pkgs+=(clang lld libgtest-dev libsqlite3-dev
         gcc-arm-none-eabi libnewlib-arm-none-eabi
         gcc-s390x-linux-gnu libc6-dev-s390x-cross qemu-user libclang-rt-14-dev)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The big-endian run's SQLite-backed tests need SQLite's s390x library. The
# multiarch package libsqlite3-0:s390x is unpacked into
# /usr/local/lib/s390x-linux-gnu, not installed: installing it installs the
# s390x C library of Debian's multiarch beside the cross toolchain's, and
# qemu-user then loads the one with the other's loader, which breaks every
# big-endian test. (libsqlite3-dev:s390x does not install either: it pulls
# s390x packages that must match the host's versions exactly.) The header is
# the host's sqlite3.h, the same for every architecture. The s390x
# architecture is added to apt only when the library is missing.
[ $generator_only = 1 ] && exit 0
be_sqlite=/usr/local/lib/s390x-linux-gnu/libsqlite3.so.0
if [ ! -e "$be_sqlite" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  dpkg --print-foreign-architectures | grep -qx s390x || $SUDO dpkg --add-architecture s390x
  $SUDO apt-get update -qq
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  if (cd "$tmp" && apt-get download -qq libsqlite3-0:s390x && dpkg-deb -x libsqlite3-0_*_s390x.deb root); then
    $SUDO mkdir -p "$(dirname "$be_sqlite")"
    $SUDO cp -a "$tmp"/root/usr/lib/s390x-linux-gnu/libsqlite3.so.0* "$(dirname "$be_sqlite")/"
  else
    echo "install-deps: libsqlite3-0:s390x could not be fetched; the big-endian SQLite tests will fail" >&2
  fi
  rm -rf "$tmp"
fi
