#!/usr/bin/env bash
# Runs the Linux test suite under a sanitizer build:
#   sanitizers.sh address   ASan+UBSan, every test but those that run the real executables in
#                           the sandbox (label sandbox)
#   sanitizers.sh thread    TSan, the tests that run threads (label tsan): segmented and
#                           single-stream downloads with cancellation, WinHTTP concurrency, the
#                           release server, the digest of a file
# Each has a build directory of its own (build/asan, build/tsan).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
kind=${1:?usage: sanitizers.sh address|thread}

# Any report ends the test that produced it; leaks are reported too. Third-party leaks are
# suppressed one by one in tests/sanitizers/lsan.supp; full unwinding on malloc lets those
# entries match frames inside libraries built without frame pointers.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0:strict_string_checks=1:detect_stack_use_after_return=1
export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

case $kind in
address)
    build=$root/build/asan
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DQUORVANE_SANITIZERS=address,undefined -DQUORVANE_WARNINGS_AS_ERRORS=ON >/dev/null
    cmake --build "$build" -j "$jobs" --target conformance_tests quorvane_tests \
          quorvane_threaded_tests quorvane-fetch blocked-output-probe
    ctest --test-dir "$build" -j "$jobs" -LE '^sandbox$' --output-on-failure --timeout 600
    ;;
thread)
    build=$root/build/tsan
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DQUORVANE_SANITIZERS=thread -DQUORVANE_WARNINGS_AS_ERRORS=ON >/dev/null
    cmake --build "$build" -j "$jobs" --target quorvane_threaded_tests
    ctest --test-dir "$build" -j "$jobs" -L '^tsan$' --output-on-failure --timeout 600
    ;;
*)
    echo "usage: sanitizers.sh address|thread" >&2
    exit 2
    ;;
esac
