#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang (ASan+UBSan) and runs each one: first
# over its seed corpus as it is (every seed, whatever its size), then fuzzing for SECONDS
# (default 10). Harnesses run side by side, one per core. New inputs go to the build tree's
# working corpus, findings to build/fuzz/findings/; the seeds in the repository stay as they are.
#   fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
jobs=$(nproc)
build=$root/build/fuzz
seeds=$root/tests/fuzz/corpus

cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ \
      -DQUORVANE_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j "$jobs"
mkdir -p "$build/findings" "$build/logs"

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one harness; its output goes to its log, its exit status (0: nothing found) to its
# status file.
run_harness() {
    local name=$1 binary=$build/$1 log=$build/logs/$1.log
    mkdir -p "$build/corpus/$name"
    local rc=0
    {
        "$binary" "$seeds/$name"/* &&
        "$binary" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
                  -print_final_stats=1 -artifact_prefix="$build/findings/$name-" \
                  "$build/corpus/$name" "$seeds/$name"
    } >"$log" 2>&1 || rc=$?
    echo "$rc" >"$build/logs/$name.status"
}

harnesses=()
for source in "$root"/tests/fuzz/*_fuzz.cpp; do
    harnesses+=("$(basename "$source" .cpp)")
done

running=0
for name in "${harnesses[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
    run_harness "$name" &
    running=$((running + 1))
done
wait

status=0
for name in "${harnesses[@]}"; do
    log=$build/logs/$name.log
    if [ "$(cat "$build/logs/$name.status")" = 0 ]; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
        echo "fuzz $name: ok, $runs inputs in ${seconds}s"
    else
        echo "fuzz $name: FINDING (log: $log)"
        grep -E 'ERROR|SUMMARY|Test unit written|runtime error' "$log" | head -n 8 || true
        status=1
    fi
done
exit $status
