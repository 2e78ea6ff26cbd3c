#!/usr/bin/env bash
# Starts loftsound-engine with the test tone, points runtime-load at it with 10, 100 and 500 PCM
# listeners (and 10 and 100 "/stream.aac" readers), then stops the engine by its pid. Everything
# runs in a network namespace of its own, so the engine's listeners reach no real network.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-release}
engine=$build/Sources/LoftsoundApp/Engine/loftsound-engine
load=$build/Benchmarks/Runtime/runtime-load
seconds=${SECONDS_PER_RUN:-8}
if [[ ! -x $engine || ! -x $load ]]; then
  echo "build loftsound-engine and runtime-load first (BUILD_DIR=$build)" >&2
  exit 1
fi
support=$(mktemp -d)
# Removed at the end: the namespace's shell runs as a child, not in this script's place.
trap 'rm -rf "$support"' EXIT
# ulimit: 500 listeners need more descriptors than the usual default on both sides.
unshare -n bash -c '
  set -euo pipefail
  ip link set lo up
  ulimit -n 8192
  engine=$1 load=$2 support=$3 seconds=$4
  run() {
    "$engine" --support-dir "$support" --http-port 7788 --source test-tone --open-access \
      --stats-interval-ms 60000 >"$support/engine.log" 2>&1 &
    pid=$!
    until grep -q "^ready" "$support/engine.log" 2>/dev/null; do
      kill -0 $pid 2>/dev/null || { cat "$support/engine.log"; exit 1; }
      sleep 0.05
    done
    "$load" --port 7788 --engine-pid $pid --seconds "$seconds" "$@" || true
    kill -TERM $pid
    while kill -0 $pid 2>/dev/null; do sleep 0.05; done
  }
  for n in 10 100 500; do run --mode pcm --clients $n; done
  for n in 10 100; do run --mode aac --clients $n; done
' run-sh "$engine" "$load" "$support" "$seconds"
