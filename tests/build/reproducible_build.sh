#!/usr/bin/env bash
# reproducible_build.sh SOURCE_DIR FIRST_BUILD SCRATCH CMAKE_OPTION... -- IMAGE...
# Configures a second copy of the build from the same sources reached by another path, into
# another directory, builds only the given executables there and compares their SHA-256 with
# those of the first build: the same bytes, or the image depends on where or when it was built.
set -euo pipefail
source_dir=$1 first_build=$2 scratch=$3
shift 3
options=()
while [ "$1" != "--" ]; do
    options+=("$1")
    shift
done
shift
rm -rf "$scratch"
mkdir -p "$scratch"
ln -s "$source_dir" "$scratch/other-sources"
second=$scratch/other-build
targets=()
for exe in "$@"; do
    name=$(basename "$exe")
    targets+=("${name%.*}")
done
if ! cmake -S "$scratch/other-sources" -B "$second" "${options[@]}" >"$scratch/configure.log" 2>&1 ||
   ! cmake --build "$second" -j 4 --target "${targets[@]}" >"$scratch/build.log" 2>&1; then
    cat "$scratch/configure.log" "$scratch/build.log" 2>/dev/null
    echo "FAIL: the second build failed"
    exit 1
fi
failed=0
for exe in "$@"; do
    other=$second/${exe#"$first_build"/}
    first_digest=$(sha256sum "$exe" | cut -d' ' -f1)
    other_digest=$(sha256sum "$other" | cut -d' ' -f1)
    echo "$first_digest  $exe"
    echo "$other_digest  $other"
    if [ "$first_digest" != "$other_digest" ]; then
        echo "FAIL: $(basename "$exe") differs at $(cmp -l "$exe" "$other" | wc -l) bytes," \
             "the first ones (offset, octal bytes):"
        cmp -l "$exe" "$other" | head -5
        failed=1
    fi
done
rm -rf "$scratch"
[ "$failed" -eq 0 ] && echo "both builds are the same bytes"
