#!/usr/bin/env bash
# Fan-out against a neutral reference and against the commit before the pooled, gathered server.
# In one run, in a network namespace of its own (loopback only):
#   - "/stream.aac" of loftsound-engine (test tone) and a private icecast2 fed by ffmpeg with AAC
#     at the same byte rate, both read by runtime-load at N = 100, 500, 2000: CPU per
#     listener-second of each server and their ratio, per-listener throughput min/median,
#     inter-arrival p99;
#   - live PCM over WebSocket at N = 500 and 2000, this engine against the baseline engine;
#   - the server's latency benchmark (hand-over to receipt p99) of both builds.
# icecast2 (and ffmpeg) are installed here, with apt-get, when missing: only this benchmark uses
# them. The baseline is BASE_COMMIT (default: the commit before the change), built once in
# $root/build-fanout-base from a worktree there, unless BASE_BUILD_DIR names a build of it.
# Figures are noisy on a shared machine: the load average is printed; compare ratios within a run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-release}
seconds=${SECONDS_PER_RUN:-8}
counts=${FANOUT_COUNTS-100 500 2000}
pcmCounts=${FANOUT_PCM_COUNTS-500 2000}
baseCommit=${BASE_COMMIT:-b43d48c}
engine=$build/Sources/LoftsoundCore/Runtime/tools/loftsound-engine
load=$build/Benchmarks/Runtime/runtime-load
latency=$build/Benchmarks/HTTPServer/http-server-bench
if [[ ! -x $engine || ! -x $load ]]; then
  echo "build loftsound-engine and runtime-load first (BUILD_DIR=$build)" >&2
  exit 1
fi

if ! command -v icecast2 >/dev/null || ! command -v ffmpeg >/dev/null; then
  echo "installing icecast2 and ffmpeg for this benchmark"
  sudo=; [[ $(id -u) == 0 ]] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q icecast2 ffmpeg >/dev/null
fi

baseBuild=${BASE_BUILD_DIR:-}
if [[ -z $baseBuild ]]; then
  baseTree=$root/build-fanout-base/tree
  baseBuild=$root/build-fanout-base/build
  if [[ ! -d $baseTree ]]; then
    git -C "$root" worktree add --detach "$baseTree" "$baseCommit" >/dev/null
  fi
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  cmake -S "$baseTree" -B "$baseBuild" -G Ninja -DCMAKE_BUILD_TYPE="${type:-RelWithDebInfo}" >/dev/null
  cmake --build "$baseBuild" -j4 --target loftsound-engine runtime-load http-server-bench 2>&1 | grep -Ev '^\[[0-9]+/[0-9]+\] ' || true
fi
baseEngine=$baseBuild/Sources/LoftsoundCore/Runtime/tools/loftsound-engine
baseLatency=$baseBuild/Benchmarks/HTTPServer/http-server-bench
[[ -x $baseEngine ]] || { echo "no baseline engine at $baseEngine" >&2; exit 1; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)  cores: $(nproc)"
support=$(mktemp -d)
chmod 755 "$support"
trap 'rm -rf "$support"' EXIT
unshare -n bash -c '
  set -euo pipefail
  ip link set lo up
  ulimit -n 16384
  engine=$1 baseEngine=$2 load=$3 support=$4 seconds=$5 counts=$6 pcmCounts=$7 latency=$8 baseLatency=$9
  field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

  # A server: its pid in $pid once it answers.
  startEngine() { # binary
    rm -rf "$support/engine"; mkdir -p "$support/engine"
    "$1" --support-dir "$support/engine" --http-port 7788 --source test-tone --open-access \
      --stats-interval-ms 60000 >"$support/engine.log" 2>&1 &
    pid=$!
    until grep -q "^ready" "$support/engine.log" 2>/dev/null; do
      kill -0 $pid 2>/dev/null || { cat "$support/engine.log"; exit 1; }
      sleep 0.05
    done
    sleep 2 # the start'"'"'s own work settles before the idle engine is measured
  }
  stopPid() {
    kill -TERM "$1" 2>/dev/null || true
    while kill -0 "$1" 2>/dev/null; do sleep 0.05; done
  }

  # icecast2 refuses to run as root: it changes to nobody, so its folder is theirs.
  ice=$support/icecast; mkdir -p "$ice"
  cat >"$ice/icecast.xml" <<EOF
<icecast>
  <limits><clients>5000</clients><sources>2</sources><queue-size>1048576</queue-size>
    <client-timeout>30</client-timeout><header-timeout>15</header-timeout><source-timeout>10</source-timeout>
    <burst-size>65536</burst-size></limits>
  <authentication><source-password>loadsource</source-password><admin-user>admin</admin-user>
    <admin-password>loadadmin</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>8000</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <fileserve>0</fileserve>
  <paths><basedir>$ice</basedir><logdir>$ice</logdir><webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot><pidfile>$ice/icecast.pid</pidfile></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot>$( [[ $(id -u) == 0 ]] && echo "<changeowner><user>nobody</user><group>nogroup</group></changeowner>" )</security>
</icecast>
EOF
  chmod 777 "$ice"
  startIcecast() {
    icecast2 -c "$ice/icecast.xml" >"$ice/stdout.log" 2>&1 &
    icePid=$!
    until (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null; do
      kill -0 $icePid 2>/dev/null || { cat "$ice/stdout.log" "$ice/error.log" 2>/dev/null; exit 1; }
      sleep 0.05
    done
    # The same kind of stream as the engine'"'"'s: AAC in ADTS, stereo 48 kHz, at its byte rate.
    ffmpeg -nostdin -loglevel error -re -f lavfi -i "sine=frequency=440:sample_rate=48000" -ac 2 \
      -c:a aac -b:a 256k -f adts -content_type audio/aac \
      icecast://source:loadsource@127.0.0.1:8000/stream.aac >"$ice/ffmpeg.log" 2>&1 &
    feedPid=$!
    sleep 2
  }

  # One row of a table: N, then the result lines of this engine and of what it is compared with.
  header() {
    printf "%6s %14s %14s %7s   %-30s %-30s\n" N "engine us/l-s" "$1 us/l-s" ratio \
      "engine min/median/p99ms" "$1 min/median/p99ms"
  }
  row() {
    local a b
    a=$(field cpu_us_per_listener_s "$2"); b=$(field cpu_us_per_listener_s "$3")
    printf "%6s %14s %14s %7s   %-30s %-30s\n" "$1" "$a" "$b" \
      "$(awk -v a="$a" -v b="$b" "BEGIN{printf(\"%.2f\", (b > 0) ? a / b : 0)}")" \
      "$(field min "$2")/$(field median "$2")/$(field p99_ms "$2")" \
      "$(field min "$3")/$(field median "$3")/$(field p99_ms "$3")"
  }
  measure() { # port, pid, runtime-load arguments...
    local port=$1 server=$2; shift 2
    "$load" --port "$port" --engine-pid "$server" --seconds "$seconds" "$@" | tee -a "$support/detail.log" | grep "^result"
  }

  echo "== /stream.aac: this engine against icecast2 (CPU per listener-second, lower is better)"
  header icecast
  for n in $counts; do
    startEngine "$engine"
    ours=$(measure 7788 $pid --mode aac --clients $n)
    stopPid $pid
    startIcecast
    theirs=$(measure 8000 $icePid --mode aac --path /stream.aac --clients $n)
    [[ $(field median "$theirs") != 0.000 ]] || tail -n 5 "$ice/error.log" "$ice/ffmpeg.log"
    stopPid $feedPid; stopPid $icePid
    row $n "$ours" "$theirs"
  done

  echo "== live PCM over WebSocket: this engine against the baseline (CPU per listener-second)"
  header baseline
  for n in $pcmCounts; do
    startEngine "$engine"
    ours=$(measure 7788 $pid --mode pcm --clients $n)
    stopPid $pid
    startEngine "$baseEngine"
    theirs=$(measure 7788 $pid --mode pcm --clients $n)
    stopPid $pid
    row $n "$ours" "$theirs"
  done
  echo "reader CPU (s/s) of every run above, in order: $(grep -o "reader cpu: [0-9.]*" "$support/detail.log" | cut -d" " -f3 | tr "\n" " ")"

  if [[ -x $latency && -x $baseLatency ]]; then
    echo "== hand-over to receipt, live PCM (the server latency benchmark): this build, then the baseline"
    for b in "$latency" "$baseLatency"; do
      "$b" --benchmark_counters_tabular=true 2>/dev/null | grep -E "BM_|p99" || true
    done
  fi
' run-sh "$engine" "$baseEngine" "$load" "$support" "$seconds" "$counts" "$pcmCounts" "$latency" "$baseLatency"
echo "load average after: $(cut -d" " -f1-3 /proc/loadavg)"
