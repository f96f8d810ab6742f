#!/usr/bin/env bash
# package_test.sh BUILD SCRATCH FETCH_EXE LAUNCHER_EXE MSI_ACTION_DLL TEST_ONLY_FETCH_EXE SOURCE_DIR
# Packs the Windows build with CPack, unpacks the ZIP and checks what a vendor hands on: a ZIP
# named for the release it serves, the two executables and the MSI custom action as the build
# ships them (signed, when signing is set up), RELEASE.txt naming that release, INTEGRATION.txt
# with the README's sections for setup program authors and no pointer to a section it lacks,
# and SHA256SUMS that
# match; never the variant that trusts Wine's user. `cmake --install` installs the same files.
# Then the extraction of INTEGRATION.txt from a README that lacks a section.
# The names and texts are those of the default build settings.
set -u
build=$1 scratch=$2 fetch_exe=$3 launcher_exe=$4 action_dll=$5 test_only_exe=$6 source_dir=$7
rm -rf "$scratch"
mkdir -p "$scratch"
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}
if ! cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    echo "FAIL: cpack"
    exit 1
fi
zip=$scratch/cpack/quorvane-fetch-8.1.0-release.quorvane.test-c427468bb884-win64.zip
[ -f "$zip" ] || { ls -R "$scratch/cpack"; echo "FAIL: no $zip"; exit 1; }
mkdir "$scratch/unpacked"
(cd "$scratch/unpacked" && cmake -E tar xf "$zip") || fail "unpacking $zip"
echo "== $(basename "$zip") =="
(cd "$scratch/unpacked" && find . -type f | sort | sed 's|^\./||') | tee "$scratch/listing"
expected="quorvane-fetch-8.1.0-release.quorvane.test-c427468bb884-win64/INTEGRATION.txt
quorvane-fetch-8.1.0-release.quorvane.test-c427468bb884-win64/RELEASE.txt
quorvane-fetch-8.1.0-release.quorvane.test-c427468bb884-win64/SHA256SUMS
quorvane-fetch-8.1.0-release.quorvane.test-c427468bb884-win64/launcher.exe
quorvane-fetch-8.1.0-release.quorvane.test-c427468bb884-win64/quorvane-fetch.exe
quorvane-fetch-8.1.0-release.quorvane.test-c427468bb884-win64/quorvane-msi-action.dll"
[ "$(cat "$scratch/listing")" = "$expected" ] || fail "the package holds other files than these: $expected"

top=$scratch/unpacked/quorvane-fetch-8.1.0-release.quorvane.test-c427468bb884-win64
echo "== SHA256SUMS =="
cat "$top/SHA256SUMS"
[ "$(wc -l <"$top/SHA256SUMS")" -eq 3 ] || fail "SHA256SUMS has not three lines"
(cd "$top" && sha256sum --strict -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
cmp -s "$top/quorvane-fetch.exe" "$fetch_exe" || fail "quorvane-fetch.exe is not the build's"
cmp -s "$top/launcher.exe" "$launcher_exe" || fail "launcher.exe is not the build's"
cmp -s "$top/quorvane-msi-action.dll" "$action_dll" || fail "quorvane-msi-action.dll is not the build's"
test_only_digest=$(sha256sum "$test_only_exe" | cut -d' ' -f1)
for file in "$top"/*; do
    [ "$(sha256sum "$file" | cut -d' ' -f1)" != "$test_only_digest" ] ||
        fail "$(basename "$file") is the variant that trusts Wine's user"
done
grep -q "wine-test-only" "$scratch/listing" "$top/SHA256SUMS" &&
    fail "the package names the variant that trusts Wine's user"

echo "== RELEASE.txt =="
tr -d '\r' <"$top/RELEASE.txt"
expected_release="quorvane-fetch 8.1.0 fetches one release, fixed when it was built:
release URL: https://release.quorvane.test/releases/Quorvane/8.1.0/c427468bb884b7487824d365498d92e4cc8a69a534485d4f1b4a8e31b1e53394.7z
size: 33554432 bytes
SHA-256: c427468bb884b7487824d365498d92e4cc8a69a534485d4f1b4a8e31b1e53394
cache directory: %ProgramData%\\Quorvane\\InstallerCache\\c427468bb884b7487824d365498d92e4cc8a69a534485d4f1b4a8e31b1e53394"
[ "$(tr -d '\r' <"$top/RELEASE.txt")" = "$expected_release" ] || fail "RELEASE.txt does not name the release"
[ "$(grep -c $'\r$' "$top/RELEASE.txt")" -eq 5 ] || fail "RELEASE.txt has not Windows line ends"

# headings FILE: the "#" headings of a text with Windows line ends, one a line.
headings() {
    tr -d '\r' <"$1" | grep '^#'
}
echo "== INTEGRATION.txt: headings =="
headings "$top/INTEGRATION.txt" | grep -v '^###'
[ "$(head -n 1 "$top/INTEGRATION.txt")" = "# quorvane-fetch: running it from a setup program"$'\r' ] ||
    fail "INTEGRATION.txt does not start with its title and a Windows line end"
expected_sections="## Command line
## Exit statuses
## Status record
## Cache layout
## Integrating quorvane-fetch into a setup program
## Shipping quorvane-fetch in an MSI"
present_sections=$(headings "$top/INTEGRATION.txt" | grep '^## ')
[ "$present_sections" = "$expected_sections" ] ||
    fail "INTEGRATION.txt holds other sections than these: $expected_sections"
grep -q -- "--cache-dir DIR --status FILE --cancel-event NAME" "$top/INTEGRATION.txt" ||
    fail "INTEGRATION.txt does not show the command line"
# Every section it points to by name is in it.
tr -d '\r' <"$top/INTEGRATION.txt" | tr -s '\n ' '  ' |
    grep -oE '(section|sections|see|in) "[^"]+"|"[^"]+" (above|below)' |
    grep -oE '"[^"]+"' | tr -d '"' | sort -u >"$scratch/pointers"
echo "== INTEGRATION.txt: sections it points to =="
cat "$scratch/pointers"
while read -r name; do
    headings "$top/INTEGRATION.txt" | grep -qF -- "$name" ||
        fail "INTEGRATION.txt points to \"$name\", which it does not hold"
done <"$scratch/pointers"

# cmake --install puts the same files in place.
cmake --install "$build" --prefix "$scratch/installed" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log"; fail "cmake --install"; }
if ! diff -r "$top" "$scratch/installed" >/dev/null; then
    diff -r "$top" "$scratch/installed"
    fail "cmake --install installs other files than the package holds"
fi

# The extraction itself: a README without a section the document needs stops the build,
# naming it.
extract() {
    cmake -DREADME="$1" -DOUTPUT="$2" -P "$source_dir/cmake/ExtractReadmeSection.cmake" \
          >"$scratch/extract.log" 2>&1
}
sed 's/^## Status record$/## The status record/' "$source_dir/README.md" >"$scratch/no-record.md"
if extract "$scratch/no-record.md" "$scratch/no-record.txt"; then
    fail "INTEGRATION.txt was made from a README without the section Status record"
elif ! tr -s ' \n' '  ' <"$scratch/extract.log" | grep -qF "lacks the sections '## Status record'"; then
    cat "$scratch/extract.log"
    fail "a README without the section Status record is not refused by that name"
fi

rm -rf "$scratch"
[ "$failed" -eq 0 ] && echo "the package holds the shipped files, and their sums match"
