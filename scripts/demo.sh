#!/usr/bin/env bash
# The main job on the built-in default, from a fresh machine, as root: installs what is missing,
# builds, and inside the sandbox (tests/support/sandbox.sh: private mounts and network, a fresh
# /var/lib as the machine's ProgramData, the release host on 127.0.0.1 and only the test CA
# trusted) starts the test release server on port 443 with the demo payload, then lets the
# launcher run quorvane-fetch, which downloads the 32 MiB payload through the segmented engine,
# verifies it and publishes it as payload.7z. The host's own /var/lib is never touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/linux"

if [ "${1:-}" != --inside-sandbox ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "demo.sh: run as root (the sandbox needs mount and network namespaces)" >&2
        exit 1
    fi
    "$root/scripts/install-deps.sh"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j "$(nproc)" --target quorvane-fetch release-server launcher
    if ! unshare --mount --net --fork true; then
        echo "demo.sh: this machine does not allow mount and network namespaces" >&2
        exit 1
    fi
    exec "$root/tests/support/sandbox.sh" "$0" --inside-sandbox
fi

digest=$(cat "$build/payload.sha256")
scratch=$(dirname "$QUORVANE_SANDBOX_CA_BUNDLE")
"$build/tests/release-server" --port 443 --write-ca "$QUORVANE_SANDBOX_CA_BUNDLE" \
    --log "$scratch/requests.log" >"$scratch/server.out" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    grep -q '^listening on' "$scratch/server.out" && break
    kill -0 $server 2>/dev/null || { echo "the release server did not start" >&2; exit 1; }
    sleep 0.1
done
echo "release server: $(cat "$scratch/server.out") (https://release.quorvane.test inside the sandbox)"

"$build/launcher/launcher" --fetch "$build/src/quorvane-fetch" \
    --cache-dir "C:\\var\\lib\\Quorvane\\InstallerCache\\$digest"

echo "requests the release server answered:"
sed 's/^/  /' "$scratch/requests.log"
payload="/var/lib/Quorvane/InstallerCache/$digest/payload.7z"
actual=$(sha256sum "$payload" | cut -d' ' -f1)
echo "payload.7z on the sandbox's host side: $payload ($(stat -c %s "$payload") bytes)"
echo "sha256sum: $actual"
if [ "$actual" != "$digest" ]; then
    echo "the published payload does not have the build's digest $digest" >&2
    exit 1
fi
echo "equals the build's digest: the payload is verified and published"
