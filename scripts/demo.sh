#!/usr/bin/env bash
# The main job on the built-in default, as root: installs what is missing and builds (into
# build/demo.log, shown only when it fails), then inside the sandbox (tests/sandbox/sandbox.sh:
# private mounts and network, a fresh tmpfs as the machine's ProgramData /var/lib, the release
# host on 127.0.0.1 and only the test CA trusted) starts the test release server on port 443,
# throttled so that a person can watch, and lets the launcher (the stand-in for a setup program)
# run quorvane-fetch twice: a download that the launcher cancels half way, then the same command
# again, which resumes from what the cancel left. After each run the server's log shows the
# requests it answered; at the end sha256sum of the published payload.7z stands beside the
# build's digest. The host's own /var/lib is never touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/linux"
log="$root/build/demo.log"
launcher="$build/launcher/launcher"

if [ "${1:-}" != --inside-sandbox ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "demo.sh: run as root (the sandbox needs mount and network namespaces)" >&2
        exit 1
    fi
    if ! unshare --mount --net --fork true; then
        echo "demo.sh: this machine does not allow mount and network namespaces" >&2
        exit 1
    fi
    mkdir -p "$root/build"
    echo "installing what is missing and building... (log: ${log#"$root/"})"
    if ! {
        "$root/scripts/install-deps.sh" &&
            cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
            cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
                --target quorvane-fetch release-server launcher
    } >"$log" 2>&1; then
        cat "$log" >&2
        echo "demo.sh: the build failed (its log above is in $log)" >&2
        exit 1
    fi
    "$root/tests/sandbox/sandbox.sh" "$0" --inside-sandbox
    echo "The sandbox has ended: its /var/lib, with the cache directory and payload.7z, is gone."
    exit 0
fi

digest=$(cat "$build/payload.sha256")
cache="/var/lib/Quorvane/InstallerCache/$digest"
windows_cache="C:\\var\\lib\\Quorvane\\InstallerCache\\$digest"
scratch=$(dirname "$QUORVANE_SANDBOX_CA_BUNDLE")
rate=2097152
"$build/tests/release-server" --port 443 --rate $rate --write-ca "$QUORVANE_SANDBOX_CA_BUNDLE" \
    --log "$scratch/requests.log" >"$scratch/server.out" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
until grep -q '^listening on' "$scratch/server.out"; do
    if ! kill -0 $server 2>/dev/null; then
        cat "$scratch/server.out" >&2
        echo "demo.sh: the release server did not start" >&2
        exit 1
    fi
    sleep 0.1
done
path=$(sed -n 's/^release-server: serving \([^ ]*\) .*/\1/p' "$scratch/server.out")
size=$(sed -n 's/^release-server: serving .* (\([0-9]*\) bytes).*/\1/p' "$scratch/server.out")
echo "release: https://release.quorvane.test$path"
echo "  $((size / 1048576)) MiB from the test server in the sandbox," \
    "$((rate / 1048576)) MiB/s per connection"

# The launcher draws one bar on a terminal; elsewhere it prints a line per record, of which
# the first of each phase is kept.
launch() {
    if [ -t 1 ]; then
        "$launcher" --fetch "$build/src/quorvane-fetch" --cache-dir "$windows_cache" "$@"
    else
        "$launcher" --fetch "$build/src/quorvane-fetch" --cache-dir "$windows_cache" "$@" | awk '
            /^ *[0-9]+%/ { phase = $0; sub(/.*MiB\/s +/, "", phase); sub(/,.*/, "", phase)
                           if (phase == last) next; last = phase }
            { print }'
    fi
}
# The server's log of the requests since the last call, in the order of their ranges and
# without the path that every line repeats. The server logs an answer once its body has gone
# out, with the bytes it sent; the answers a cancel cut short end a moment after the run, when
# the server finds the connection closed.
requests() {
    sleep 0.5
    echo "  requests (from the server's log):"
    sed "s| $path||; s|\[||g; s|\]||g; s|^|    |" "$scratch/requests.log" | sort -t= -k2,2n
    : >"$scratch/requests.log"
}

echo
echo "1. download, cancelled by the launcher (through the cancel event) half way"
status=0
launch --cancel-at downloading:$((size / 2)) || status=$?
if [ $status -ne 2 ]; then
    echo "demo.sh: the cancelled run ended with exit status $status instead of 2" >&2
    exit 1
fi
requests
kept=$(cat "$cache"/segment-?.part | wc -c | awk '{ printf "%.1f MiB", $1 / 1048576 }')
echo "  the cancel left $kept in segment-0.part ... segment-3.part"

echo
echo "2. the same command again: it resumes each segment where it stopped"
launch || { echo "demo.sh: the resumed run ended with exit status $?" >&2; exit 1; }
requests

echo
echo "3. verified: the build's digest and sha256sum of the published payload.7z"
actual=$(sha256sum "$cache/payload.7z" | cut -d' ' -f1)
echo "  built in   $digest"
echo "  sha256sum  $actual"
if [ "$actual" != "$digest" ]; then
    echo "demo.sh: the published payload does not have the build's digest" >&2
    exit 1
fi
