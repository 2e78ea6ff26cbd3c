#!/usr/bin/env bash
# End-to-end latency of the listening page as heard, on both playout paths (latency.mjs), then how
# far apart two pages in Broadcast mode play (sync.mjs), each in a network namespace of its own.
# LISTEN_SECONDS sets the time judged per run (60 by default); LISTEN_PATH=worklet or plain measures
# one path only. SYNC_SECONDS and SYNC_RUNS set the Broadcast mode recording (20 s, 3 runs).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-release}
engine=$build/Sources/LoftsoundCore/Runtime/tools/loftsound-engine
if [[ ! -x $engine ]]; then
  echo "build loftsound-engine first (BUILD_DIR=$build)" >&2
  exit 1
fi
if [[ ! -d $root/Tests/Browser/node_modules ]]; then
  echo "run scripts/install-deps first (npm ci in Tests/Browser)" >&2
  exit 1
fi
export LOFTSOUND_ENGINE=$engine LOFTSOUND_WEB_DIR=$root/Web
unshare -n sh -c 'ip link set lo up && exec node "$0" "$1"' "$root/Benchmarks/Browser/latency.mjs" \
  "${LISTEN_SECONDS:-60}"
exec unshare -n sh -c 'ip link set lo up && exec node "$0" "$1" "$2"' "$root/Benchmarks/Browser/sync.mjs" \
  "${SYNC_SECONDS:-20}" "${SYNC_RUNS:-3}"
