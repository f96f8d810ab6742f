#!/usr/bin/env bash
# sandbox.sh COMMAND [ARGS...]: runs COMMAND as the simulated Windows machine's only tenant, in
# private mount and network namespaces. Inside, loopback is up, release.quorvane.test resolves
# to 127.0.0.1, /var/lib (the machine's ProgramData, C:\var\lib) is a fresh tmpfs that hides the
# host's, /run is a fresh tmpfs for scratch files, and the host's CA bundle is covered by an empty
# writable one at $QUORVANE_SANDBOX_CA_BUNDLE, into which the command writes the CA it trusts.
# Everything mounted here disappears with the namespaces; the host's files are never written.
set -euo pipefail

if [ $# -eq 0 ]; then
    echo "usage: sandbox.sh COMMAND [ARGS...]" >&2
    exit 64
fi
bundle=/etc/ssl/certs/ca-certificates.crt
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the sandbox needs root for its mount and network namespaces"
    exit 0
fi
if [ ! -f "$bundle" ]; then
    echo "SKIPPED: no CA bundle at $bundle to stand in for"
    exit 0
fi
if ! unshare --mount --net --fork true 2>/dev/null; then
    echo "SKIPPED: unshare cannot create mount and network namespaces here"
    exit 0
fi

# Runs only inside the new namespaces, so none of its mounts can reach the host.
inside='
set -euo pipefail
bundle=$1
shift
mount --make-rprivate /
ip link set lo up
mount -t tmpfs -o mode=0755 quorvane-programdata /var/lib
mount -t tmpfs -o mode=0755 quorvane-run /run
scratch=/run/quorvane-sandbox
mkdir -m 0755 "$scratch"
printf "127.0.0.1\tlocalhost release.quorvane.test\n::1\tlocalhost\n" >"$scratch/hosts"
mount --bind "$scratch/hosts" /etc/hosts
: >"$scratch/ca-bundle.crt"
mount --bind "$scratch/ca-bundle.crt" "$bundle"
export QUORVANE_SANDBOX_CA_BUNDLE="$scratch/ca-bundle.crt"
exec "$@"
'
exec unshare --mount --net --fork bash -c "$inside" sandbox "$bundle" "$@"
