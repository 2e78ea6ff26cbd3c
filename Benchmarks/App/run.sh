#!/usr/bin/env bash
# The time from launch to the first listener able to connect, for the application (loftsound, no
# display, a fresh user) and, as the baseline in the same run, the engine alone (loftsound-engine)
# with the same capture of the virtual speaker. Median of 5 launches each, in a network and mount
# namespace of their own (no multicast DNS daemon, no sound server): needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-release}
app=$build/Sources/LoftsoundApp/App/loftsound
engine=$build/Sources/LoftsoundApp/Engine/loftsound-engine
if [[ ! -x $app || ! -x $engine ]]; then
  echo "build loftsound and loftsound-engine first (BUILD_DIR=$build)" >&2
  exit 0
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data/Loftsound/Plug-Ins/HAL"
cp -r "$build/Driver/LoftsoundDriver.driver" "$home/data/Loftsound/Plug-Ins/HAL/"
exec unshare -n -m --propagation private bash -c '
  set -euo pipefail
  ip link set lo up
  [[ -d /run/dbus ]] && mount -t tmpfs none /run/dbus
  app=$1 engine=$2 home=$3
  export HOME=$home XDG_DATA_HOME=$home/data XDG_STATE_HOME=$home/state XDG_CONFIG_HOME=$home/config
  export XDG_RUNTIME_DIR=$home PULSE_SERVER=unix:$home/none
  unset DISPLAY WAYLAND_DISPLAY
  # Milliseconds from the start of "$@" to the first accepted connection on 7788.
  launch() {
    local start=$(date +%s%N)
    "$@" >/dev/null 2>&1 &
    local pid=$!
    until (exec 3<>/dev/tcp/127.0.0.1/7788) 2>/dev/null; do
      kill -0 $pid 2>/dev/null || { echo "exited before listening" >&2; return 1; }
    done
    local end=$(date +%s%N)
    kill -TERM $pid; wait $pid || true
    echo $(( (end - start) / 1000000 ))
  }
  median() { sort -n | sed -n 3p; }
  engineMs=$(for i in 1 2 3 4 5; do launch "$engine" --support-dir "$home/data/Loftsound" --source whole \
      --system-audio --standard-ports; done | median)
  appMs=$(for i in 1 2 3 4 5; do launch "$app"; done | median)
  echo "launch to first connectable listener (median of 5)"
  echo "  baseline loftsound-engine : ${engineMs} ms"
  echo "  loftsound (no display)    : ${appMs} ms  ratio $(awk "BEGIN { printf \"%.2f\", $appMs / ($engineMs > 0 ? $engineMs : 1) }")"
' run-sh "$app" "$engine" "$home"
