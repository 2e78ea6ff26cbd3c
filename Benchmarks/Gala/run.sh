#!/usr/bin/env bash
# Starts loftsound-engine as the event edition and lets 200 devices upload a 6 MiB photo each at
# the same moment (uploads.py): every upload answered, every acknowledged photo kept, and the
# engine's memory rise against its allowance. The engine runs in a network namespace of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-release}
engine=$build/Sources/LoftsoundApp/Engine/loftsound-engine
if [[ ! -x $engine ]]; then
  echo "build loftsound-engine first (BUILD_DIR=$build)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/event" "$work/support"
cat >"$work/event/gala.json" <<'JSON'
{"forms": [{"id": "f1", "title": "Uploads", "steps": [{"questions": [
  {"id": "pics", "type": "photo", "text": "Photo", "maxPhotos": 1}]}]}]}
JSON
unshare -n bash -c '
  set -euo pipefail
  ip link set lo up
  ulimit -n 8192
  engine=$1 work=$2 client=$3
  "$engine" --support-dir "$work/support" --http-port 7788 --source silence --open-access \
    --stats-interval-ms 60000 --gala-dir "$work/event" --gala-answers-dir "$work/answers" \
    >"$work/engine.log" 2>&1 &
  pid=$!
  until grep -q "^ready" "$work/engine.log" 2>/dev/null; do
    kill -0 $pid 2>/dev/null || { cat "$work/engine.log"; exit 1; }
    sleep 0.05
  done
  status=0
  python3 "$client" --port 7788 --engine-pid $pid --event "$work/event" --answers "$work/answers" || status=$?
  kill -TERM $pid
  while kill -0 $pid 2>/dev/null; do sleep 0.05; done
  exit $status
' run-sh "$engine" "$work" "$root/Benchmarks/Gala/uploads.py"
