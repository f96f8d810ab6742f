#!/usr/bin/env bash
# reliability.sh [SEEDS]: the full-length reliability fault matrix. Builds the Linux build in
# build/reliability-linux and runs every row of tests/reliability/ over SEEDS seeds (25 when not
# given; QUORVANE_RELIABILITY_FIRST_SEED moves the first one) inside the sandbox, then prints
# the figures of each row: runs, violations, runs by exit status, and what the runs after a
# fault kept and fetched again. Needs root for the sandbox; exits non-zero on any violation.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seeds=${1:-25}
build="$root/build/reliability-linux"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target reliability_tests quorvane-fetch quorvane-fetch-small

log="$build/reliability-$seeds-seeds.log"
status=0
QUORVANE_RELIABILITY_SEEDS=$seeds "$root/tests/sandbox/sandbox.sh" \
    "$build/tests/reliability_tests" >"$log" 2>&1 || status=$?
grep -a -E '^(SKIPPED|\[  FAILED  \]|links planted|chain race)' "$log" || true
echo "row|runs|violations|exit statuses|recoveries|bytes kept|bytes fetched again"
grep -a '^RELIABILITY|' "$log" | sed -e 's/^RELIABILITY|//' -e 's/[a-z]*=//g'
grep -a '^POWER CUT|' "$log" || true
echo "full log: $log"
exit $status
