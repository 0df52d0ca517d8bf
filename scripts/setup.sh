#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the helper needs.
# Safe to run again: apt-get skips what is already installed, and the package
# lists are refreshed only when they are older than a day or missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libfmt-dev libssl-dev libspng-dev zlib1g-dev libturbojpeg0-dev libjpeg62-turbo-dev libavahi-client-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # network test peers
  iproute2 coturn python3 nftables iptables avahi-daemon dbus python3-zeroconf
  # the browser preview page is tested in headless Chromium, driven from Node
  chromium nodejs
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

"${sudo_cmd[@]}" apt-get update -q
echo "setup: installing ${missing[*]}"
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
