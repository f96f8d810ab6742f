#!/usr/bin/env bash
# format-check.sh: fails, naming the files, when a tracked C++ source is not formatted as the
# repository's .clang-format says (fix with `clang-format -i FILE`). Templates that CMake fills
# in (*.cpp.in) and the fuzzers' seed corpora are not C++ and are not looked at.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' ':!:tests/fuzz/corpus/**')
if ! report=$(clang-format --dry-run -Werror "${files[@]}" 2>&1); then
    echo "not formatted with .clang-format (clang-format -i FILE):" >&2
    # Each difference is reported as "FILE:LINE:COLUMN: error: ..."; one line per file here.
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/  \1/p' <<<"$report" | uniq >&2
    exit 1
fi
echo "format check: ${#files[@]} C++ files formatted with .clang-format"
