#!/usr/bin/env bash
# signing_test.sh SCRATCH SOURCE_DIR CMAKE_OPTION...
# Configures a fresh Windows build with signing set up (a throw-away code-signing certificate of
# a throw-away CA, PKCS#12 with a password file) and builds the shipped files with one job, as
# a vendor's CI does: the signature of each verifies against that CA and not against another,
# one changed byte breaks it, the build signs again after its release folder was removed, and a
# release folder it cannot write into is named. The PEM form signs the variant that trusts
# Wine's user through the build's own signing script; then the signed executables run under
# Wine: the address check, and one download (fresh, and ended mid-transfer then resumed) by the
# signed launcher, the signed shipped program and that signed variant.
# The options configure the fresh build (toolchain, build type, the release's settings). The
# environment names the tools and files: QUORVANE_OSSLSIGNCODE, QUORVANE_SIGN_SCRIPT,
# QUORVANE_TEST_ONLY_FETCH_EXE, QUORVANE_RELEASE_URL, QUORVANE_WINE64 and WINEPREFIX (for the
# address check), QUORVANE_SANDBOX and QUORVANE_WINE_E2E_DRIVER (for the download) with the
# driver's own variables.
set -u
scratch=$1 source_dir=$2
shift 2
options=("$@")
rm -rf "$scratch"
mkdir -p "$scratch/signed"
cd "$scratch" || exit 1
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}
quiet() {
    "$@" >>openssl.log 2>&1 || { cat openssl.log; echo "FAIL: $*"; exit 1; }
}

# A CA and a leaf certificate for code signing (the extended key usage Authenticode requires),
# valid for two days; the leaf also as a PKCS#12 file with a password.
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=Quorvane throw-away code-signing CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
quiet openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr \
    -subj "/CN=Quorvane throw-away signer"
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
    >signer.ext
quiet openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile signer.ext -out signer.pem
cat signer.pem ca.pem >signer-chain.pem
echo "throw-away password" >password.txt
quiet openssl pkcs12 -export -in signer.pem -inkey signer.key -certfile ca.pem \
    -passout file:password.txt -out signer.p12

# The fresh build, one job, signing with the PKCS#12 file: nothing may rely on a folder that
# another step happens to make first.
build=$scratch/build
# build_release LOG: builds what the release ships into $build/release.
build_release() {
    cmake --build "$build" -j 1 --target release_files >"$1" 2>&1
}
if ! cmake -S "$source_dir" -B "$build" "${options[@]}" \
        -DQUORVANE_SIGN_PKCS12="$scratch/signer.p12" \
        -DQUORVANE_SIGN_PASSWORD_FILE="$scratch/password.txt" >configure.log 2>&1; then
    cat configure.log
    echo "FAIL: configuring the fresh signed build"
    exit 1
fi
build_release build.log || { cat build.log; echo "FAIL: the fresh build, one job"; exit 1; }
echo "fresh build, one job: $(ls "$build/release" | tr '\n' ' ')"
for exe in quorvane-fetch.exe launcher.exe quorvane-msi-action.dll; do
    cp "$build/release/$exe" "signed/$exe"
done
unsigned_images=("$build/src/quorvane-fetch.exe" "$build/launcher/launcher.exe"
                 "$build/msi_action/quorvane-msi-action.dll")
unsigned_before=$(sha256sum "${unsigned_images[@]}")

rm -rf "$build/release"
if build_release rebuild.log; then
    for exe in quorvane-fetch.exe launcher.exe quorvane-msi-action.dll; do
        "$QUORVANE_OSSLSIGNCODE" verify -CAfile ca.pem -in "$build/release/$exe" \
            >"reverify-$exe.log" 2>&1 ||
            { cat "reverify-$exe.log"; fail "$exe is not signed again after its release folder was removed"; }
    done
    echo "release folder removed, built again with one job: signed again"
else
    cat rebuild.log
    fail "the build does not sign again after its release folder was removed"
fi
unsigned_after=$(sha256sum "${unsigned_images[@]}")
[ "$unsigned_before" = "$unsigned_after" ] || fail "signing changed the unsigned images"

# A release folder that cannot be made (a file has its name): the step names what it could
# not write, not the key.
rm -rf "$build/release"
touch "$build/release"
if build_release unwritable.log; then
    fail "the build signed with its release folder taken by a file"
elif tr -s ' \n' '  ' <unwritable.log | grep -qF \
        "cannot write $build/release/quorvane-fetch.exe.partial: make sure that $build/release is a folder this build may write into"; then
    echo "release folder taken by a file: the signing step names $build/release/quorvane-fetch.exe.partial"
else
    cat unwritable.log
    fail "a signing step that cannot write its output does not say which file"
fi
rm -f "$build/release"

# The other form of key the build takes, PEM certificate and key, through its signing script.
test_only_before=$(sha256sum "$QUORVANE_TEST_ONLY_FETCH_EXE")
cmake -DINPUT="$QUORVANE_TEST_ONLY_FETCH_EXE" -DOUTPUT=signed/quorvane-fetch-wine-test-only.exe \
      -DOSSLSIGNCODE="$QUORVANE_OSSLSIGNCODE" -DCERTIFICATE=signer-chain.pem -DKEY=signer.key \
      -P "$QUORVANE_SIGN_SCRIPT" >pem.log 2>&1 || { cat pem.log; fail "signing with PEM files"; }
[ "$test_only_before" = "$(sha256sum "$QUORVANE_TEST_ONLY_FETCH_EXE")" ] ||
    fail "signing changed the unsigned image"

for exe in quorvane-fetch.exe launcher.exe quorvane-msi-action.dll \
           quorvane-fetch-wine-test-only.exe; do
    echo "== osslsigncode verify $exe =="
    if "$QUORVANE_OSSLSIGNCODE" verify -CAfile ca.pem -in "signed/$exe" >"verify-$exe.log" 2>&1; then
        grep -E "Message digest algorithm|Signer's certificate:|Subject:|Signature verification" \
            "verify-$exe.log" | head -8
    else
        cat "verify-$exe.log"
        fail "the signature of $exe does not verify against the CA"
    fi
    grep -q "Message digest algorithm *: SHA256" "verify-$exe.log" ||
        fail "$exe is not signed with SHA-256"
done

# Another CA does not vouch for the signer.
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 \
    -subj "/CN=Another CA"
for exe in quorvane-fetch.exe launcher.exe quorvane-msi-action.dll; do
    if "$QUORVANE_OSSLSIGNCODE" verify -CAfile other-ca.pem -in "signed/$exe" \
            >"other-ca-$exe.log" 2>&1; then
        fail "the signature of $exe verifies against a CA that did not issue the signer's certificate"
    fi
done

# One byte of the code changed after signing.
cp signed/quorvane-fetch.exe changed.exe
offset=4096
byte=$(od -An -tu1 -j $offset -N1 changed.exe | tr -d ' ')
printf "\\$(printf '%03o' $((byte ^ 0xff)))" | dd of=changed.exe bs=1 seek=$offset conv=notrunc 2>/dev/null
echo "== osslsigncode verify with byte $offset changed =="
if "$QUORVANE_OSSLSIGNCODE" verify -CAfile ca.pem -in changed.exe >changed.log 2>&1; then
    cat changed.log
    fail "a changed byte still verifies"
else
    grep -E "MISMATCH|Signature verification" changed.log | head -4
fi

# The signed program under Wine.
"$QUORVANE_WINE64" signed/quorvane-fetch.exe --validate-url-only "$QUORVANE_RELEASE_URL" \
    </dev/null >/dev/null 2>wine.log
status=$?
echo "signed quorvane-fetch.exe --validate-url-only <release URL>: exit $status"
[ "$status" -eq 0 ] || { cat wine.log; fail "the signed program refuses its own address"; }
"$QUORVANE_WINE64" signed/quorvane-fetch.exe --validate-url-only "${QUORVANE_RELEASE_URL}x" \
    </dev/null >/dev/null 2>>wine.log
status=$?
echo "signed quorvane-fetch.exe --validate-url-only <release URL>x: exit $status"
[ "$status" -eq 6 ] || fail "the signed program accepts another address (exit $status)"

echo "== one download by the signed executables, in the sandbox =="
QUORVANE_WINDOWS_RELEASE_URL=$QUORVANE_RELEASE_URL \
QUORVANE_WINDOWS_FETCH_EXE=$scratch/signed/quorvane-fetch.exe \
QUORVANE_WINDOWS_LAUNCHER_EXE=$scratch/signed/launcher.exe \
QUORVANE_WINDOWS_TEST_ONLY_FETCH_EXE=$scratch/signed/quorvane-fetch-wine-test-only.exe \
QUORVANE_WINE_PREFIX=$scratch/wine-e2e-prefix \
    "$QUORVANE_SANDBOX" "$QUORVANE_WINE_E2E_DRIVER" \
    --gtest_filter=WineInterruptionTest.DownloadsFromNginx >download.log 2>&1
status=$?
if grep -q "^SKIPPED:" download.log; then
    cat download.log
    exit 0
fi
grep -E "^\[ *(OK|FAILED|PASSED|SKIPPED) *\]" download.log
if [ "$status" -ne 0 ] || ! grep -q "^\[  PASSED  \] 1 test" download.log ||
   grep -q "^\[  SKIPPED \]" download.log; then
    cat download.log
    fail "the download by the signed executables"
fi

[ "$failed" -eq 0 ] || exit 1
cd / && rm -rf "$scratch"
echo "signed, verified, refused when changed, and run under Wine"
