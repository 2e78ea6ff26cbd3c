#!/bin/sh
# Presence against real avahi daemons, kept off the machine's own network: two network namespaces
# joined by a veth pair, each with a private system bus and avahi-daemon in a private mount
# namespace. The presence tool runs in the first; the avahi utilities look from the second, whose
# daemon also holds a host name that the first then tries to claim.
# Usage: presence-namespaces.sh PRESENCE_TOOL   (exit 77: skipped)
set -u

skip() { echo "SKIP: $*"; exit 77; }
[ $# -eq 1 ] || { echo "usage: $0 PRESENCE_TOOL"; exit 2; }
TOOL=$(readlink -f "$1")
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
for c in ip unshare nsenter mount dbus-daemon avahi-daemon avahi-browse avahi-resolve; do
    command -v "$c" >/dev/null 2>&1 || skip "$c is missing"
done

ID=$$
NSA=lsp-a-$ID
NSB=lsp-b-$ID
HOSTA=lsp-host-a-$ID
HOSTB=lsp-host-b-$ID
ALIAS=lsp-alias-$ID
ADDRA=10.77.0.1
ADDRB=10.77.0.2
WORK=$(mktemp -d /tmp/loftsound-presence.XXXXXX)

# Running, and not merely a zombie waiting for its parent.
alive() { [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# Ends a process this script started, by its recorded id: TERM, then KILL after 5 s.
stop_pid() {
    [ -s "$1" ] || return 0
    pid=$(cat "$1")
    rm -f "$1"
    kill "$pid" 2>/dev/null || return 0
    i=0
    while alive "$pid" && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    alive "$pid" && kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null # reaps it when it is this shell's child
    return 0
}

cleanup() {
    stop_pid "$WORK/serve.pid"
    for side in A B; do
        stop_pid "$WORK/$side/avahi.pid" # before its bus
        stop_pid "$WORK/$side/dbus.pid"
        stop_pid "$WORK/$side/holder.pid"
    done
    ip netns del "$NSA" 2>/dev/null
    ip netns del "$NSB" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
    echo "FAIL: $*"
    for f in "$WORK"/*.log "$WORK"/*/*.log; do
        [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
    done
    exit 1
}

# Runs a command inside side A or B (its network and its mount namespace, so its own bus).
# nsenter replaces itself with the command, so `run_in_background` records the command's own id.
run_in() {
    side=$1
    shift
    nsenter --target "$(cat "$WORK/$side/holder.pid")" --mount --net -- "$@"
}
run_in_background() { # SIDE PIDFILE LOGFILE COMMAND...
    side=$1 pidfile=$2 logfile=$3
    shift 3
    nsenter --target "$(cat "$WORK/$side/holder.pid")" --mount --net -- "$@" >"$logfile" 2>&1 &
    echo $! >"$pidfile"
}

# Until `command` succeeds, for up to `seconds`.
eventually() {
    seconds=$1
    shift
    end=$(($(date +%s) + seconds))
    until "$@"; do
        [ "$(date +%s)" -lt "$end" ] || return 1
        sleep 0.2
    done
}

# A side's private bus and avahi-daemon, inside the namespace. The holder shell keeps the mount
# namespace open for run_in.
start_side() {
    side=$1 ns=$2 host=$3
    dir=$WORK/$side
    mkdir -p "$dir"
    cat >"$dir/avahi-daemon.conf" <<CONF
[server]
host-name=$host
use-ipv4=yes
use-ipv6=no
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
    ip netns exec "$ns" unshare --mount --propagation private sh -c '
        dir=$1
        mount -t tmpfs -o mode=0755 tmpfs /run || exit 1
        mkdir -p /run/dbus
        dbus-daemon --system --nofork --nopidfile &
        echo $! >"$dir/dbus.pid.tmp"; mv "$dir/dbus.pid.tmp" "$dir/dbus.pid"
        i=0
        while [ ! -S /run/dbus/system_bus_socket ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
        avahi-daemon --no-chroot --no-rlimits -f "$dir/avahi-daemon.conf" &
        echo $! >"$dir/avahi.pid.tmp"; mv "$dir/avahi.pid.tmp" "$dir/avahi.pid"
        wait
    ' holder "$dir" >"$dir/daemons.log" 2>&1 &
    echo $! >"$dir/holder.pid"
}

side_ready() { run_in "$1" avahi-resolve -4 -n "$2.local" 2>/dev/null | grep -q .; }
serve_says() { grep -sqx "$1" "$WORK/serve.log"; }

ip netns add "$NSA" || fail "cannot make network namespaces"
ip netns add "$NSB" || fail "cannot make network namespaces"
ip -n "$NSA" link add lana type veth peer name lanb netns "$NSB" || fail "cannot make a veth pair"
ip -n "$NSA" addr add "$ADDRA/24" dev lana
ip -n "$NSB" addr add "$ADDRB/24" dev lanb
for ns in "$NSA" "$NSB"; do ip -n "$ns" link set lo up; done
ip -n "$NSA" link set lana up
ip -n "$NSB" link set lanb up

start_side A "$NSA" "$HOSTA"
start_side B "$NSB" "$HOSTB"
eventually 30 side_ready A "$HOSTA" || fail "avahi-daemon in A did not come up"
eventually 30 side_ready B "$HOSTB" || fail "avahi-daemon in B did not come up"
echo "daemons up"

# 1. The alias and the service, seen from the peer.
run_in_background A "$WORK/serve.pid" "$WORK/serve.log" "$TOOL" serve "$ALIAS" 8123
eventually 30 serve_says "status active" || fail "the alias did not become active"
serve_says "preferred $ALIAS.local" || fail "preferred host is not the alias"
echo "alias active"

browse_shows_service() {
    run_in B avahi-browse -rpt _loftsound._tcp 2>/dev/null >"$WORK/browse.out"
    grep '^=;lanb;IPv4;' "$WORK/browse.out" | grep ";$ADDRA;8123;" | grep -q "\"host=$ALIAS.local\""
}
eventually 30 browse_shows_service || fail "the peer does not see the service with host=$ALIAS.local: $(cat "$WORK/browse.out")"
echo "service seen: $(grep '^=' "$WORK/browse.out" | head -1)"

alias_resolves() { run_in B avahi-resolve -4 -n "$ALIAS.local" 2>/dev/null | grep -q "[[:space:]]$ADDRA\$"; }
eventually 30 alias_resolves || fail "the peer does not resolve $ALIAS.local to $ADDRA"
echo "alias resolves to $ADDRA"

# 2. The probe: a free name within its deadline; this machine's own alias is not another device;
#    the peer's name is taken.
run_in A "$TOOL" probe "lsp-free-$ID" 1.5 >"$WORK/probe-free.log" 2>&1 || fail "probe failed to run"
grep -qx free "$WORK/probe-free.log" || fail "a free name was reported taken"
elapsed=$(sed -n 's/^elapsed //p' "$WORK/probe-free.log")
[ "$elapsed" -lt 6500 ] || fail "the probe of a free name took ${elapsed} ms for a 1.5 s time-out"
echo "free name: free after ${elapsed} ms"

run_in A "$TOOL" probe "$ALIAS" 1.5 >"$WORK/probe-own.log" 2>&1 || fail "probe failed to run"
grep -qx free "$WORK/probe-own.log" || fail "this machine's own alias counted as another device"
echo "own alias: free"

run_in A "$TOOL" probe "$HOSTB" 5 >"$WORK/probe-peer.log" 2>&1 || fail "probe failed to run"
grep -qx taken "$WORK/probe-peer.log" || fail "the peer's name was not reported taken"
echo "peer's name: taken after $(sed -n 's/^elapsed //p' "$WORK/probe-peer.log") ms"

# 3. Stopping withdraws the service and the alias from the network.
stop_pid "$WORK/serve.pid"
serve_says stopped || fail "the tool did not stop cleanly"
grep -q 'Sanitizer\|runtime error' "$WORK/serve.log" && fail "the tool reported a memory or behaviour fault"
gone() { ! browse_shows_service && ! alias_resolves; }
eventually 30 gone || fail "the service or the alias is still on the network after stop"
echo "withdrawn on stop"

# 4. Claiming the peer's name ends in conflict, and links stop naming it.
run_in_background A "$WORK/serve.pid" "$WORK/serve.log" "$TOOL" serve "$HOSTB" 8124
eventually 30 serve_says "status conflict" || fail "claiming the peer's name did not end in conflict"
after=$(grep -A1 -x 'status conflict' "$WORK/serve.log" | sed -n 's/^preferred //p')
[ -n "$after" ] && [ "$after" != "$HOSTB.local" ] || fail "with the alias in conflict, links still name it: '$after'"
echo "conflict: preferred host $after"
stop_pid "$WORK/serve.pid"
serve_says stopped || fail "the tool did not stop cleanly"
grep -q 'Sanitizer\|runtime error' "$WORK/serve.log" && fail "the tool reported a memory or behaviour fault"

# 5. A new address is picked up by the periodic check: the records move to it.
run_in_background A "$WORK/serve.pid" "$WORK/serve.log" "$TOOL" serve "$ALIAS" 8123
eventually 30 serve_says "status active" || fail "the alias did not become active again"
ADDRA2=10.77.0.3
# Keep the new (secondary) address when the old primary goes.
ip netns exec "$NSA" sh -c 'echo 1 >/proc/sys/net/ipv4/conf/lana/promote_secondaries'
ip -n "$NSA" addr add "$ADDRA2/24" dev lana
ip -n "$NSA" addr del "$ADDRA/24" dev lana
alias_moved() { run_in B avahi-resolve -4 -n "$ALIAS.local" 2>/dev/null | grep -q "[[:space:]]$ADDRA2\$"; }
eventually 60 alias_moved || fail "the alias did not move to the new address $ADDRA2: $(run_in B avahi-resolve -4 -n "$ALIAS.local" 2>&1; run_in A ip -br addr)"
echo "alias moved to $ADDRA2"
stop_pid "$WORK/serve.pid"
serve_says stopped || fail "the tool did not stop cleanly"
grep -q 'Sanitizer\|runtime error' "$WORK/serve.log" && fail "the tool reported a memory or behaviour fault"

echo PASS
