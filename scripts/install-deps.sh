#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the demo need.
# Safe to run again: apt skips what is already there.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

pkgs=(
  build-essential g++ cmake ninja-build pkg-config git
  libhidapi-dev nlohmann-json3-dev libbson-dev libfmt-dev
  libcurl4-openssl-dev libboost-dev libncurses-dev libbsd-dev
  libgtest-dev libgmock-dev
  iproute2 procps socat openssl tmux python3 python3-zeroconf avahi-daemon avahi-utils dbus
  dpkg-dev systemd udev groff-base strace
)
if [ "${WITH_TEST_EXTRAS:-0}" = 1 ]; then
  pkgs+=(clang-16 libclang-rt-16-dev chromium qemu-system-x86 busybox-static xz-utils)
  command -v npm >/dev/null || pkgs+=(nodejs npm)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
