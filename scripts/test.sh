#!/usr/bin/env bash
# Installs what is missing, checks the C++ formatting, builds the Linux and the Windows build, and
# runs every test: the Linux suite natively, the Windows executable and platform conformance tests
# under Wine, then the Linux suite under ASan+UBSan, its threaded tests under TSan, and a short
# fuzzing run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/install-deps.sh"
status=0
echo "== Format =="
"$root/scripts/format-check.sh" || status=1

cmake -S "$root" -B "$root/build/linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/linux" -j "$jobs"
cmake -S "$root" -B "$root/build/windows" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$root/build/windows" -j "$jobs"

echo "== Linux build =="
ctest --test-dir "$root/build/linux" -j "$jobs" --output-on-failure --timeout 300 || status=1
echo "== Windows build under Wine =="
ctest --test-dir "$root/build/windows" --output-on-failure --timeout 600 || status=1
echo "== Linux build under ASan+UBSan =="
"$root/scripts/sanitizers.sh" address || status=1
echo "== Threaded tests under TSan =="
"$root/scripts/sanitizers.sh" thread || status=1
echo "== Fuzzing, 10 s per harness =="
"$root/scripts/fuzz.sh" 10 || status=1
exit $status
