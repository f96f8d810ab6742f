#!/usr/bin/env bash
# Installs what is missing, checks the C++ formatting, builds the Linux and the Windows build
# (warnings as errors) and the Linux program in Release from a clean directory, and runs every
# test: the Linux suite natively, the Windows executable and platform conformance tests
# under Wine, then the Linux suite under ASan+UBSan, its threaded tests under TSan, and a short
# fuzzing run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/install-deps.sh"
status=0
echo "== Format =="
"$root/scripts/format-check.sh" || status=1

cmake -S "$root" -B "$root/build/linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUORVANE_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$root/build/linux" -j "$jobs"
cmake -S "$root" -B "$root/build/windows" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DQUORVANE_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$root/build/windows" -j "$jobs"

# The build a user makes by hand: Release, the compiler's own optimiser warnings included, from
# a clean directory. Only the program, which is what such a build is for.
echo "== Linux Release build of the program =="
rm -rf "$root/build/release"
{ cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release \
        -DQUORVANE_WARNINGS_AS_ERRORS=ON >/dev/null &&
  cmake --build "$root/build/release" -j "$jobs" --target quorvane-fetch >/dev/null; } || status=1

# Every test says where it runs by one of the labels native, sandbox and wine; one without any
# would be left out below, so it stops the run instead.
for build in linux windows; do
    unplaced=$(ctest --test-dir "$root/build/$build" -N -LE '^(native|sandbox|wine)$' |
               sed -n 's/^ *Test *#[0-9]*: //p')
    if [ -n "$unplaced" ]; then
        echo "tests of build/$build without a native, sandbox or wine label:" $unplaced >&2
        status=1
    fi
done

echo "== Linux build: native and in the sandbox =="
ctest --test-dir "$root/build/linux" -j "$jobs" -L '^(native|sandbox)$' --output-on-failure \
      --timeout 300 || status=1
echo "== Windows build: under Wine, and its build checks =="
ctest --test-dir "$root/build/windows" -L '^(wine|native)$' --output-on-failure --timeout 600 ||
    status=1
echo "== Linux build under ASan+UBSan =="
"$root/scripts/sanitizers.sh" address || status=1
echo "== Threaded tests under TSan =="
"$root/scripts/sanitizers.sh" thread || status=1
echo "== Fuzzing, 10 s per harness =="
"$root/scripts/fuzz.sh" 10 || status=1
exit $status
