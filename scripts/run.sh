#!/usr/bin/env bash
# Installs what is needed, builds, and runs the helper in the foreground.
# Extra arguments go to the helper; the defaults keep it off the network's
# shared services (no mDNS, no cloud signaling).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ $# -eq 0 ]; then
  set -- -disable-mdns -signaling-url=
fi
exec build/plain/helper/cmd/helper/helper "$@"
