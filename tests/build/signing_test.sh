#!/usr/bin/env bash
# signing_test.sh SCRATCH
# Signs the shipped executables the way the build does (cmake/SignExecutable.cmake) with a
# throw-away code-signing certificate of a throw-away CA, and shows that the signature verifies
# against that CA, that one changed byte breaks it, that the unsigned image stays as built, and
# that the signed executables run under Wine: the address check, and one download (fresh, and
# ended mid-transfer then resumed) by the signed launcher, the signed shipped program and the
# signed variant that trusts Wine's user.
# The environment names the tools and files: QUORVANE_OSSLSIGNCODE, QUORVANE_SIGN_SCRIPT,
# QUORVANE_FETCH_EXE, QUORVANE_LAUNCHER_EXE, QUORVANE_MSI_ACTION_DLL, QUORVANE_TEST_ONLY_FETCH_EXE, QUORVANE_RELEASE_URL,
# QUORVANE_WINE64 and WINEPREFIX (for the address check), QUORVANE_SANDBOX and
# QUORVANE_WINE_E2E_DRIVER (for the download) with the driver's own variables.
set -u
scratch=$1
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

# sign IN OUT SETTING...: signs as the build's signing step does, with the given -D settings.
sign() {
    local in=$1 out=$2
    shift 2
    cmake -DINPUT="$in" -DOUTPUT="$out" -DOSSLSIGNCODE="$QUORVANE_OSSLSIGNCODE" "$@" \
          -P "$QUORVANE_SIGN_SCRIPT" || fail "signing $in"
}
unsigned_before=$(sha256sum "$QUORVANE_FETCH_EXE" "$QUORVANE_LAUNCHER_EXE" | cut -d' ' -f1)
# Both forms of key the build takes: PKCS#12 with a password, and PEM certificate and key.
sign "$QUORVANE_FETCH_EXE" signed/quorvane-fetch.exe -DPKCS12=signer.p12 -DPASSWORD_FILE=password.txt
sign "$QUORVANE_LAUNCHER_EXE" signed/launcher.exe -DCERTIFICATE=signer-chain.pem -DKEY=signer.key
sign "$QUORVANE_MSI_ACTION_DLL" signed/quorvane-msi-action.dll -DPKCS12=signer.p12 \
     -DPASSWORD_FILE=password.txt
sign "$QUORVANE_TEST_ONLY_FETCH_EXE" signed/quorvane-fetch-wine-test-only.exe \
     -DPKCS12=signer.p12 -DPASSWORD_FILE=password.txt
unsigned_after=$(sha256sum "$QUORVANE_FETCH_EXE" "$QUORVANE_LAUNCHER_EXE" | cut -d' ' -f1)
[ "$unsigned_before" = "$unsigned_after" ] || fail "signing changed the unsigned image"

for exe in quorvane-fetch.exe launcher.exe quorvane-msi-action.dll; do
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
if "$QUORVANE_OSSLSIGNCODE" verify -CAfile other-ca.pem -in signed/quorvane-fetch.exe \
        >other-ca.log 2>&1; then
    fail "the signature verifies against a CA that did not issue the signer's certificate"
fi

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
