#!/usr/bin/env bash
# package_test.sh BUILD SCRATCH FETCH_EXE LAUNCHER_EXE MSI_ACTION_DLL TEST_ONLY_FETCH_EXE
# Packs the Windows build with CPack, unpacks the ZIP and checks what a vendor hands on: the two
# executables as the build ships them (signed, when signing is set up), the setup program authors' section of the README, and SHA256SUMS that
# match; never the variant that trusts Wine's user. `cmake --install` installs the same files.
set -u
build=$1 scratch=$2 fetch_exe=$3 launcher_exe=$4 action_dll=$5 test_only_exe=$6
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
zip=$scratch/cpack/quorvane-fetch-8.1.0-win64.zip
[ -f "$zip" ] || { ls -R "$scratch/cpack"; echo "FAIL: no $zip"; exit 1; }
mkdir "$scratch/unpacked"
(cd "$scratch/unpacked" && cmake -E tar xf "$zip") || fail "unpacking $zip"
echo "== $(basename "$zip") =="
(cd "$scratch/unpacked" && find . -type f | sort | sed 's|^\./||') | tee "$scratch/listing"
expected="quorvane-fetch-8.1.0-win64/INTEGRATION.txt
quorvane-fetch-8.1.0-win64/SHA256SUMS
quorvane-fetch-8.1.0-win64/launcher.exe
quorvane-fetch-8.1.0-win64/quorvane-fetch.exe
quorvane-fetch-8.1.0-win64/quorvane-msi-action.dll"
[ "$(cat "$scratch/listing")" = "$expected" ] || fail "the package holds other files than these: $expected"

top=$scratch/unpacked/quorvane-fetch-8.1.0-win64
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

first_line=$(head -n 1 "$top/INTEGRATION.txt")
case "$first_line" in
"## Integrating quorvane-fetch into a setup program"$'\r' | "## Launching it from a setup program"$'\r') ;;
*) fail "INTEGRATION.txt starts with '$first_line', not the section's heading and a Windows line end" ;;
esac
[ "$(grep -c '^## ' "$top/INTEGRATION.txt")" -eq 1 ] || fail "INTEGRATION.txt holds more than one section"
grep -q -- "--cache-dir" "$top/INTEGRATION.txt" || fail "INTEGRATION.txt does not show the command line"

# cmake --install puts the same files in place.
cmake --install "$build" --prefix "$scratch/installed" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log"; fail "cmake --install"; }
if ! diff -r "$top" "$scratch/installed" >/dev/null; then
    diff -r "$top" "$scratch/installed"
    fail "cmake --install installs other files than the package holds"
fi

rm -rf "$scratch"
[ "$failed" -eq 0 ] && echo "the package holds the shipped files, and their sums match"
