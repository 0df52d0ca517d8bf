#!/usr/bin/env bash
# Installs what is needed, builds, and runs the helper in the foreground
# together with the sample plug-in, which feeds it an animated demo artboard.
# Ctrl-C stops both. Extra arguments go to the helper; the defaults keep it
# off the network's shared services (no mDNS, no cloud signaling).
# ZV_SAMPLE_ARGS passes flags to the sample plug-in ("--format jpeg --fps 10");
# ZV_SAMPLE_ARGS=off runs the helper alone.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ $# -eq 0 ]; then
  set -- -disable-mdns -signaling-url=
fi
helper=build/plain/helper/cmd/helper/helper
sample=build/plain/tools/sample-plugin/sample-plugin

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
exit "$status"
