#!/usr/bin/env bash
# Low-data mode on a weak path (rate.mjs): the engine in a network namespace of its own behind an
# emulated path of 2 Mb/s with 1 % loss and a 40 ms round trip, a phone-sized page showing a busy
# screen (a Game of Life in cells of 2 pixels, under Xvfb), then the limit lifted. Run once
# with the screen's rate controller and once without it (the baseline: the screen at its ceiling),
# and printed side by side. RATE_LIMITED_SECONDS and RATE_LIFTED_SECONDS set the two phases (40, 30);
# RATE_TRACE=1 adds the controller's changes as the engine logged them (seconds from the page's
# request); RATE_BASELINE=0 leaves out the baseline's run (its column repeats the controller's).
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
exec unshare -n sh -c 'ip link set lo up && exec node "$0" "$1" "$2"' "$root/Benchmarks/LowData/rate.mjs" \
  "${RATE_LIMITED_SECONDS:-40}" "${RATE_LIFTED_SECONDS:-30}"
