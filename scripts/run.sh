#!/usr/bin/env bash
# Installs what is needed, builds, and runs the helper in the foreground
# together with the sample plug-in, which feeds it an animated demo artboard.
# Ctrl-C stops both. Extra arguments go to the helper; the defaults keep it
# off the network's shared services (no mDNS, no cloud signaling).
# ZV_SAMPLE_ARGS passes flags to the sample plug-in ("--format jpeg --fps 10");
# ZV_SAMPLE_ARGS=off runs the helper alone.
# DEVCLOUD=1 (make run DEVCLOUD=1) also starts the development cloud service
# (tools/devcloud) on loopback and points the helper's signaling at it, with a
# generated signing secret shared through ZV_SIGNALING_SECRET.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
helper=build/plain/helper/cmd/helper/helper
sample=build/plain/tools/sample-plugin/sample-plugin

devcloud_pid=
devcloud_dir=
stop_devcloud() {
  if [ -n "$devcloud_pid" ]; then
    kill -TERM "$devcloud_pid" 2>/dev/null || true
    wait "$devcloud_pid" 2>/dev/null || true
    devcloud_pid=
  fi
  if [ -n "$devcloud_dir" ]; then rm -rf "$devcloud_dir"; fi
  devcloud_dir=
}
if [ "${DEVCLOUD:-}" = 1 ]; then
  # A fresh secret per run unless one is given: 18 random bytes are 24
  # base64 characters, the length the token signing takes.
  if [ -z "${ZV_SIGNALING_SECRET:-}" ]; then
    ZV_SIGNALING_SECRET=$(head -c 18 /dev/urandom | base64)
  fi
  export ZV_SIGNALING_SECRET
  devcloud_dir=$(mktemp -d)
  trap stop_devcloud EXIT
  # Debian's python3 has python3-aiohttp; one from pyenv or a venv may not.
  python=/usr/bin/python3
  [ -x "$python" ] || python=python3
  # Loopback only: nothing of this demo is reachable from the network.
  "$python" tools/devcloud/devcloud.py --listen 127.0.0.1:0 --port-file "$devcloud_dir/port" \
    > >(sed -u 's/^/[devcloud] /') 2> >(sed -u 's/^/[devcloud] /' >&2) &
  devcloud_pid=$!
  for _ in $(seq 300); do
    [ -s "$devcloud_dir/port" ] && break
    kill -0 "$devcloud_pid" 2>/dev/null || { echo "devcloud did not start" >&2; exit 1; }
    sleep 0.1
  done
  [ -s "$devcloud_dir/port" ] || { echo "devcloud did not start within 30 s" >&2; exit 1; }
  devcloud_url=http://127.0.0.1:$(cat "$devcloud_dir/port")
  echo "[devcloud] control API: $devcloud_url/control/connections (see README, Development cloud service)"
  if [ $# -eq 0 ]; then
    set -- -disable-mdns
  fi
  set -- "$@" "-signaling-url=ws://127.0.0.1:$(cat "$devcloud_dir/port")/ws"
elif [ $# -eq 0 ]; then
  set -- -disable-mdns -signaling-url=
fi

"$helper" "$@" &
helper_pid=$!
sample_pid=
stop() {
  trap - INT TERM
  [ -n "$sample_pid" ] && kill -TERM "$sample_pid" 2>/dev/null || true
  kill -TERM "$helper_pid" 2>/dev/null || true
}
# Background jobs of a script ignore Ctrl-C's SIGINT, so it is passed on
# as SIGTERM, which the helper treats as a normal stop.
trap stop INT TERM

sample_args=${ZV_SAMPLE_ARGS:---tool sketch --size 800x600 --fps 5 --format png}
if [ "$sample_args" != off ] && [ -x "$sample" ]; then
  # The plug-in finds the helper through helper.port and helper.token, and
  # retries every second until the helper is up.
  # shellcheck disable=SC2086
  "$sample" $sample_args > >(sed -u 's/^/[sample-plugin] /') 2>&1 &
  sample_pid=$!
fi

# wait returns early when a trapped signal arrives; wait again until the
# helper has really ended, and report its status.
set +e
status=0
while kill -0 "$helper_pid" 2>/dev/null; do
  wait "$helper_pid"
  status=$?
done
[ -n "$sample_pid" ] && { kill -TERM "$sample_pid" 2>/dev/null || true; wait "$sample_pid" 2>/dev/null || true; }
stop_devcloud
exit "$status"
