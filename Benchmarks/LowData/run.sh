#!/usr/bin/env bash
# Low-data mode on a weak path (rate.mjs): the engine in a network namespace of its own, its
# outbound link shaped by tbf to 2 Mb/s with a 200 ms queue, a 40 ms round trip (loftsound-link),
# a phone-sized page showing a busy screen (a Game of Life in cells of 2 pixels, under Xvfb, a fresh
# one for each run), then the limit lifted. Each run goes once with the screen's rate controller and
# once without it (the baseline: the screen at its ceiling), printed side by side. RATE_LIMITED_SECONDS,
# RATE_LIFTED_SECONDS and RATE_RUNS set the two phases and the runs (60, 30, 3); RATE_TRACE=1 adds
# the controller's changes as the engine logged them (seconds from the page's request);
# RATE_BASELINE=0 leaves out the baseline's runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-release}
engine=$build/Sources/LoftsoundApp/Engine/loftsound-engine
link=$build/Tests/Support/LinkEmulator/loftsound-link
for binary in "$engine" "$link"; do
  if [[ ! -x $binary ]]; then
    echo "build $(basename "$binary") first (BUILD_DIR=$build)" >&2
    exit 1
  fi
done
if [[ ! -d $root/Tests/Browser/node_modules ]]; then
  echo "run scripts/install-deps first (npm ci in Tests/Browser)" >&2
  exit 1
fi
export LOFTSOUND_ENGINE=$engine LOFTSOUND_LINK=$link LOFTSOUND_WEB_DIR=$root/Web
exec unshare -n sh -c 'ip link set lo up && exec node "$0" "$1" "$2" "$3"' "$root/Benchmarks/LowData/rate.mjs" \
  "${RATE_LIMITED_SECONDS:-60}" "${RATE_LIFTED_SECONDS:-30}" "${RATE_RUNS:-3}"
