#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the helper
# needs, and the npm packages of the browser tests.
# Safe to run again: apt-get skips what is already installed, and the package
# lists are refreshed only when they are older than a day or missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev mold
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libfmt-dev libssl-dev libspng-dev zlib1g-dev libturbojpeg0-dev libjpeg62-turbo-dev libavahi-client-dev
  libplist-dev libdeflate-dev libisal-dev libqrencode-dev libxxhash-dev
  # the DNS-SD API header (dns_sd.h), to compile and test the macOS responder backend here
  libavahi-compat-libdnssd-dev
  # the peer-to-peer QUIC link
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # sketch-export: Objective-C++ on GNUstep, built with clang
  libgnustep-gui-dev libblocksruntime-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # systemd-analyze checks the user unit the helper writes
  systemd
  # network test peers
  iproute2 coturn python3 nftables iptables avahi-daemon dbus python3-zeroconf usbmuxd adb python3-websockets python3-aiohttp python3-pil ngtcp2-client zbar-tools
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

# The browser tests drive Chromium with playwright-core, pinned by the
# package-lock.json beside them. Installed here rather than by the first test
# that needs it, where tests running side by side would race on the folder.
npm_packages() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/helper/tests/browser"
  if command -v npm >/dev/null && [ ! -d "$dir/node_modules/playwright-core" ]; then
    echo "setup: installing the browser tests' npm packages"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  npm_packages
  exit 0
fi

"${sudo_cmd[@]}" apt-get update -q
echo "setup: installing ${missing[*]}"
# The tests start avahi-daemon, coturn and dbus themselves, inside network
# namespaces of their own; the packages must not start system-wide daemons
# (mDNS on the machine's real interfaces, a STUN server on its addresses).
guard=/usr/sbin/policy-rc.d
placed=0
if [ ! -e "$guard" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$guard" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$guard"
  placed=1
fi
status=0
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" || status=$?
if [ "$placed" = 1 ]; then
  "${sudo_cmd[@]}" rm -f "$guard"
fi
[ $status -eq 0 ] && npm_packages
exit $status
