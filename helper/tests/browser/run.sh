#!/usr/bin/env bash
# Runs one browser test (the preview page by default, or the script named
# second: login.test.mjs): installs playwright-core (pinned by
# package-lock.json) into this folder, then drives Debian's Chromium.
# Exits 77 (skipped) when Chromium or Node is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
helper_bin="$1"
script="${2:-preview.test.mjs}"
if [ ! -x /usr/bin/chromium ] || ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "browser test skipped: needs /usr/bin/chromium, node and npm (scripts/setup.sh installs them)"
  exit 77
fi
# scripts/setup.sh installs it; without that, the first test to get here
# does, while the others wait on the lock instead of reading a half-made folder.
(
  flock 9
  if [ ! -d "$here/node_modules/playwright-core" ]; then
    cd "$here" && npm ci --no-audit --no-fund --loglevel=error
  fi
) 9>"$here/node_modules.lock"
# Playwright must never fetch browsers of its own: it drives /usr/bin/chromium.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
exec node --experimental-websocket "$here/$script" "$helper_bin"
