#!/usr/bin/env bash
# End-to-end latency of the listening page as heard, on both playout paths (latency.mjs), then how
# far apart two pages in Broadcast mode play, the second joining late (sync.mjs), each in a network
# namespace of its own.
# latency.mjs runs each path for 60 s, then a 150 ms engine stall and 30 s to come back; a run in
# which the reference listener or the reference tone saw the machine stall is repeated (up to
# LISTEN_RUNS, 3), every run printed, and a summary table ends the output, with the load average
# beside each figure. Then each path with the page's CPU slowed 6 times (LISTEN_CPU; 1 leaves it
# out): gaps of the page's own and whether any clicks, judged from the tap. Then LISTEN_DROPS (5)
# network drops of 5 s on each path: how soon sound is heard again. Every gap heard is shown
# beside what the page saw around it. LISTEN_SECONDS sets the time judged per run (60 by default);
# LISTEN_PATH=worklet or plain measures one path only; LISTEN_TRACE=1 adds the page's target and
# buffer second by second. Then how far behind the computer's screen the screen page shows it, at
# normal speed and with the page's CPU slowed 6 times (screen.mjs; SCREEN_SECONDS, 90, and
# SCREEN_CPU, "1,6"). SYNC_SECONDS and SYNC_RUNS set the Broadcast mode recording (30 s after the
# joiner's tap, 3 runs) on a private PipeWire server whose two sinks share no buffering (SYNC_RIG=pulse:
# the PulseAudio rig of one shared sink); SYNC_TRACE=1 adds the joiner's clock and output figures four
# times a second.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-release}
engine=$build/Sources/LoftsoundApp/Engine/loftsound-engine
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
clock=$build/Tests/Browser/loftsound-test-clock
if [[ -x $clock ]]; then
  LOFTSOUND_TEST_CLOCK=$clock unshare -n sh -c 'ip link set lo up && exec node "$0"' "$root/Benchmarks/Browser/screen.mjs"
else
  echo "screen page: build loftsound-test-clock first (BUILD_DIR=$build)" >&2
fi
exec unshare -n sh -c 'ip link set lo up && exec node "$0" "$1" "$2"' "$root/Benchmarks/Browser/sync.mjs" \
  "${SYNC_SECONDS:-30}" "${SYNC_RUNS:-3}"
