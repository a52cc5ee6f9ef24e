#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing, and the
# packages named as arguments (scripts/broker_bench.sh adds the brokers it compares).
set -euo pipefail
pkgs=(cmake ninja-build g++ gcc clang libgtest-dev libgmock-dev libbenchmark-dev pkg-config libclang-rt-dev
      libmosquitto-dev libnats-dev libhiredis-dev libssl-dev qtbase5-dev xvfb xauth imagemagick fonts-liberation2 xdotool
      groff man-db dpkg-dev file iproute2 nftables vde2 libcrypt-dev "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
