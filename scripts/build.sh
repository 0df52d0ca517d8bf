#!/usr/bin/env bash
# Configures and builds one flavour of the tree: scripts/build.sh DIR [cmake args...]
# ccache keeps its cache outside the clone, so fresh clones build fast.
set -euo pipefail
dir=$1
shift
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/zorvane-ccache}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=1
mkdir -p "$CCACHE_DIR"
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
# ZV_TARGETS names what to build (default: everything).
ninja -C "$dir" -j "${ZV_JOBS:-$(nproc)}" ${ZV_TARGETS:-}
