#!/usr/bin/env bash
# The long checks that do not fit the test command: every fuzz harness for SECONDS each
# (default 600), side by side, one per core.
#   long-checks.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
exec "$root/scripts/fuzz.sh" "${1:-600}"
