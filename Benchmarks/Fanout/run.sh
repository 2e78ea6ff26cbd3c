#!/usr/bin/env bash
# Fan-out against a neutral reference and against the commit before the pooled, gathered server.
# In one run, in a network namespace of its own (loopback only):
#   - "/stream.aac" of loftsound-engine (test tone) and a private icecast2 fed by ffmpeg with AAC
#     at the same byte rate, both read by runtime-load at N = 100, 500, 2000: CPU per
#     listener-second of each server and their ratio, per-listener throughput min/median,
#     inter-arrival p99;
#   - live PCM over WebSocket at N = 500 and 2000, this engine against the baseline engine (and a
#     second baseline when BASE2_COMMIT or BASE2_BUILD_DIR names one);
#   - the server's latency benchmark (hand-over to receipt p99) of every build.
# icecast2 and ffmpeg come from scripts/install-deps (which scripts/bench runs). The baseline is BASE_COMMIT (default: the commit before the change), built once in
# $root/build-fanout-base from a worktree there, unless BASE_BUILD_DIR names a build of it; the
# second, off unless asked for, is BASE2_COMMIT in $root/build-fanout-base2 or BASE2_BUILD_DIR.
# Every server is read with the same runtime-load settings (LOAD_ARGS adds to them): connections
# paced at 200/s with at most 64 unanswered (icecast2 listens with a backlog of 5), throughput as
# seconds of audio received per second, from the frames themselves. Each run is bounded: a server
# that answers no one gives min 0 and "none" = the listeners without audio, never a hang.
# Figures are noisy on a shared machine: the load average is printed; compare ratios within a run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-release}
seconds=${SECONDS_PER_RUN:-8}
counts=${FANOUT_COUNTS-100 500 2000}
pcmCounts=${FANOUT_PCM_COUNTS-500 2000}
baseCommit=${BASE_COMMIT:-b43d48c}
base2Commit=${BASE2_COMMIT:-}
withLatency=${FANOUT_LATENCY:-1} # 0: leave out the latency benchmark
detail=${FANOUT_DETAIL:-}        # a file for every reader's full report
loadArgs="--connect-rate 200 --connecting 64 --warmup 3 --connect-grace 10 ${LOAD_ARGS:-}"
engine=$build/Sources/LoftsoundApp/Engine/loftsound-engine
load=$build/Benchmarks/Runtime/runtime-load
latency=$build/Benchmarks/Server/http-server-bench
if [[ ! -x $engine || ! -x $load ]]; then
  echo "build loftsound-engine and runtime-load first (BUILD_DIR=$build)" >&2
  exit 1
fi

if ! command -v icecast2 >/dev/null || ! command -v ffmpeg >/dev/null; then
  echo "icecast2 and ffmpeg are missing: run scripts/install-deps" >&2
  exit 1
fi

# A commit's engine and latency benchmark, built once from a worktree of it in $1 (tree/, build/),
# with this build's type; warnings are not errors there (GCC 12 at -O3, see scripts/bench).
buildAt() { # folder, commit
  local tree=$1/tree out=$1/build type
  [[ -d $tree ]] || git -C "$root" worktree add --detach "$tree" "$2" >/dev/null
  [[ $(git -C "$tree" rev-parse HEAD) == $(git -C "$root" rev-parse "$2^{commit}") ]] ||
    git -C "$tree" checkout -q --detach "$2"
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  cmake -S "$tree" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE="${type:-RelWithDebInfo}" -DLOFTSOUND_WERROR=OFF >/dev/null
  cmake --build "$out" -j3 --target loftsound-engine http-server-bench 2>&1 | grep -Ev '^\[[0-9]+/[0-9]+\] ' >&2 || true
  echo "$out"
}
# A build's engine and latency benchmark, where that build's commit puts them (the folders were
# renamed: a baseline from before keeps the old ones).
engineIn() { local p; for p in Sources/LoftsoundApp/Engine Sources/LoftsoundCore/Runtime/tools; do
  [[ -x $1/$p/loftsound-engine ]] && { echo "$1/$p/loftsound-engine"; return; }; done; echo "$1/Sources/LoftsoundApp/Engine/loftsound-engine"; }
latencyIn() { local p; for p in Benchmarks/Server Benchmarks/HTTPServer; do
  [[ -x $1/$p/http-server-bench ]] && { echo "$1/$p/http-server-bench"; return; }; done; echo "$1/Benchmarks/Server/http-server-bench"; }
baseBuild=${BASE_BUILD_DIR:-}
[[ -n $baseBuild ]] || baseBuild=$(buildAt "$root/build-fanout-base" "$baseCommit")
baseEngine=$(engineIn "$baseBuild")
baseLatency=$(latencyIn "$baseBuild")
[[ -x $baseEngine ]] || { echo "no baseline engine at $baseEngine" >&2; exit 1; }
base2Build=${BASE2_BUILD_DIR:-}
[[ -n $base2Build || -z $base2Commit ]] || base2Build=$(buildAt "$root/build-fanout-base2" "$base2Commit")
base2Engine= base2Latency=
if [[ -n $base2Build ]]; then
  base2Engine=$(engineIn "$base2Build")
  base2Latency=$(latencyIn "$base2Build")
  [[ -x $base2Engine ]] || { echo "no second baseline engine at $base2Engine" >&2; exit 1; }
  echo "baseline: ${BASE_BUILD_DIR:-$baseCommit}  second baseline: ${BASE2_BUILD_DIR:-$base2Commit}"
else
  echo "baseline: ${BASE_BUILD_DIR:-$baseCommit}"
fi

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)  cores: $(nproc)"
support=$(mktemp -d)
chmod 755 "$support"
trap 'rm -rf "$support"' EXIT
unshare -n bash -c '
  set -euo pipefail
  ip link set lo up
  ulimit -n 16384
  engine=$1 baseEngine=$2 load=$3 support=$4 seconds=$5 counts=$6 pcmCounts=$7 latency=$8 baseLatency=$9
  base2Engine=${10} base2Latency=${11} loadArgs=${12} withLatency=${13} detail=${14}
  : >"$support/detail.log"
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
  stopPid() { # a server that does not stop within 10 s is killed
    local waited=0
    kill -TERM "$1" 2>/dev/null || true
    while kill -0 "$1" 2>/dev/null; do
      sleep 0.05
      if (( ++waited == 200 )); then
        echo "pid $1 did not stop: killed" >&2
        kill -KILL "$1" 2>/dev/null || true
      fi
    done
    wait "$1" 2>/dev/null || true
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

  # A table: N, the CPU per listener-second of this engine and of each server it is compared
  # with, this engine'"'"'s ratio to each, and every server'"'"'s throughput min/median (seconds of
  # audio per second), inter-arrival p99 and listeners without audio; then the load average.
  header() { # names of the servers compared with
    local name line
    line=$(printf "%6s %9s" N engine)
    for name in "$@"; do line+=$(printf " %9s" "$name"); done
    for name in "$@"; do line+=$(printf " %9s" "/$name"); done
    line+=$(printf "   %-26s" "engine min/med/p99ms/none")
    for name in "$@"; do line+=$(printf " %-26s" "$name"); done
    echo "$line   load"
    echo "       (CPU in us per listener-second; /name: this engine'"'"'s CPU as a ratio of that server'"'"'s," \
      "! where a listener of either had no audio)"
  }
  none() { echo $(( $(field unconnected "$1") + $(field silent "$1") )); } # listeners without audio
  row() { # N, result lines of this engine and of each server it is compared with
    local n=$1 ours=$2 r line a b
    shift
    a=$(field cpu_us_per_listener_s "$ours")
    line=$(printf "%6s" "$n")
    for r in "$@"; do line+=$(printf " %9s" "$(field cpu_us_per_listener_s "$r")"); done
    shift
    for r in "$@"; do
      b=$(field cpu_us_per_listener_s "$r")
      # "!": not every listener of one of the two had audio, so the CPU figures do not compare.
      line+=$(printf " %9s" "$(awk -v a="$a" -v b="$b" "BEGIN{printf(\"%.2f\", (b > 0) ? a / b : 0)}")$(
        (( $(none "$ours") + $(none "$r") == 0 )) || echo "!")")
    done
    line+="  "
    for r in "$ours" "$@"; do
      line+=$(printf " %-26s" "$(field min "$r")/$(field median "$r")/$(field p99_ms "$r")/$(none "$r")")
    done
    echo "$line   $(cut -d" " -f1 /proc/loadavg)"
  }
  measure() { # port, pid, runtime-load arguments...
    local port=$1 server=$2 n=0 a prev= out; shift 2
    for a in "$@"; do [[ $prev == --clients ]] && n=$a; prev=$a; done
    # The generator bounds itself; the timeout only guards against a fault of its own.
    out=$(timeout --signal=KILL $(( n / 200 + seconds + 60 )) \
      "$load" --port "$port" --engine-pid "$server" --seconds "$seconds" $loadArgs "$@") || true
    echo "$out" >>"$support/detail.log"
    grep "^result" <<<"$out" ||
      echo "result clients=$n cpu_us_per_listener_s=0 min=0 median=0 p99_ms=0 unconnected=$n silent=0"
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
  if [[ -n $base2Engine ]]; then header base base2; else header base; fi
  for n in $pcmCounts; do
    results=()
    for e in "$engine" "$baseEngine" $base2Engine; do
      startEngine "$e"
      results+=("$(measure 7788 $pid --mode pcm --clients $n)")
      stopPid $pid
    done
    row $n "${results[@]}"
  done
  echo "reader CPU (s/s) of every run above, in order: $(grep -o "reader cpu: [0-9.]*" "$support/detail.log" | cut -d" " -f3 | tr "\n" " ")"

  [[ -z $detail ]] || cp "$support/detail.log" "$detail"
  if [[ $withLatency != 0 && -x $latency && -x $baseLatency ]]; then
    echo "== hand-over to receipt, live PCM (the server latency benchmark): this build, then each baseline"
    for b in "$latency" "$baseLatency" ${base2Latency:+"$base2Latency"}; do
      "$b" --benchmark_counters_tabular=true 2>/dev/null | grep -E "BM_|p99" || true
    done
  fi
' run-sh "$engine" "$baseEngine" "$load" "$support" "$seconds" "$counts" "$pcmCounts" "$latency" "$baseLatency" \
  "$base2Engine" "$base2Latency" "$loadArgs" "$withLatency" "$detail"
echo "load average after: $(cut -d" " -f1-3 /proc/loadavg)"
