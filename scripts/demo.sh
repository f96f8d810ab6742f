#!/usr/bin/env bash
# The main job on the built-in default: builds the program and shows it checking the release
# address, the only mode that needs no cache directory, with its exit statuses.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/linux" -j "$(nproc)" --target quorvane-fetch
exe="$root/build/linux/src/quorvane-fetch"
host=$(sed -n 's/^QUORVANE_RELEASE_HOST:STRING=//p' "$root/build/linux/CMakeCache.txt")
digest=$(grep -o '"[0-9a-f]\{64\}"' "$root/build/linux/src/quorvane_settings.cpp" | tr -d '"')
url="https://$host/releases/Quorvane/8.1.0/$digest.7z"
show() {
    set +e
    "$exe" "$@"
    echo "exit status $?: quorvane-fetch $*"
    set -e
}
show --validate-url-only "$url"
show --validate-url-only "https://$host:443/releases/Quorvane/8.1.0/$digest.7z"
show --validate-url-only "http://$host/releases/Quorvane/8.1.0/$digest.7z"
show --cache-dir 'C:\ProgramData\Quorvane\InstallerCache' --status status.txt
