#!/usr/bin/env bash
# run_blocked_output.sh EMULATOR PROBE
# Runs the probe (under EMULATOR when not empty, e.g. Wine) with standard output a pipe that
# nobody reads. It must end by itself, with its own exit status, soon after its bounded waits: a
# writer thread blocked in a write may not hold the process at its end.
set -u
emulator=$1 probe=$2
dir=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$dir"' EXIT
mkfifo "$dir/unread"
# Opened for reading and writing, so that the open does not wait; this shell never reads it.
exec 3<>"$dir/unread"
start=$SECONDS
if [ -n "$emulator" ]; then
    timeout 60 "$emulator" "$probe" >&3 2>"$dir/errors"
else
    timeout 60 "$probe" >&3 2>"$dir/errors"
fi
status=$?
error=$(grep -v '^wine: ' "$dir/errors")
echo "blocked output: exit status $status after $((SECONDS - start)) s, stderr: $error"
[ "$status" = 7 ] && [ "$error" = "still blocked" ]
