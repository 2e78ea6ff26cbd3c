#!/bin/sh
# Runs one browser test file inside a network namespace of its own, with only loopback up, so the
# engine it starts listens on no real interface. Usage: run-in-namespace.sh TEST_FILE
set -e
exec unshare -n sh -c 'ip link set lo up && exec node --test "$0"' "$1"
