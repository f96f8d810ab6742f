#!/usr/bin/env bash
# check_build_settings.sh SOURCE_DIR SCRATCH_DIR
# Configures the project with one wrong build setting at a time and expects the configure step
# to stop with the message that names it; then configures a setting at each edge of what is
# accepted and expects the generated settings in lower case.
set -u
source_dir=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
good_host=release.quorvane.test
good_size=33554432
good_digest=c427468bb884b7487824d365498d92e4cc8a69a534485d4f1b4a8e31b1e53394
passed=0 failed=0

# Every run sets all three, so no value of an earlier run stays in the scratch tree's cache.
configure() {
    cmake -S "$source_dir" -B "$scratch/tree" -DQUORVANE_RELEASE_HOST="$1" \
          -DQUORVANE_PAYLOAD_SIZE="$2" -DQUORVANE_PAYLOAD_SHA256="$3" >"$scratch/out" 2>&1
}

# refused NAME HOST SIZE DIGEST MESSAGE: the configure step fails and says MESSAGE (CMake wraps
# long messages, so white space is compared collapsed).
refused() {
    local name=$1 message=$5
    if configure "$2" "$3" "$4"; then
        echo "FAIL $name: the configure step succeeded"
        failed=$((failed + 1))
        return
    fi
    if tr -s ' \n' '  ' <"$scratch/out" | grep -qF -- "$message"; then
        passed=$((passed + 1))
    else
        echo "FAIL $name: no \"$message\" in:"
        cat "$scratch/out"
        failed=$((failed + 1))
    fi
}

refused "digest too short" "$good_host" "$good_size" abc123 \
    "QUORVANE_PAYLOAD_SHA256 is 'abc123': a SHA-256 digest is 64 hexadecimal digits, not 6."
refused "digest of 65 digits" "$good_host" "$good_size" "${good_digest}0" \
    "QUORVANE_PAYLOAD_SHA256 is '${good_digest}0': a SHA-256 digest is 64 hexadecimal digits, not 65."
refused "digest with a non-hexadecimal letter" "$good_host" "$good_size" "${good_digest%?}g" \
    "QUORVANE_PAYLOAD_SHA256 is '${good_digest%?}g': a SHA-256 digest is 64 hexadecimal digits."
refused "host with a scheme" "https://$good_host" "$good_size" "$good_digest" \
    "QUORVANE_RELEASE_HOST is 'https://release.quorvane.test': not a release host name: it has a scheme; give the host name alone."
refused "host with a port" "$good_host:8443" "$good_size" "$good_digest" \
    "QUORVANE_RELEASE_HOST is 'release.quorvane.test:8443': not a release host name: it has a port; the release host is reached on 443 only."
refused "host with a path" "$good_host/releases" "$good_size" "$good_digest" \
    "QUORVANE_RELEASE_HOST is 'release.quorvane.test/releases': not a release host name: it has a path; give the host name alone."
refused "host with user information" "setup@$good_host" "$good_size" "$good_digest" \
    "QUORVANE_RELEASE_HOST is 'setup@release.quorvane.test': not a release host name: it has user information; give the host name alone."
refused "host with an underscore" "release_1.quorvane.test" "$good_size" "$good_digest" \
    "QUORVANE_RELEASE_HOST is 'release_1.quorvane.test': not a release host name: a DNS name is dot-separated labels of letters, digits and inner hyphens."
refused "host label ending in a hyphen" "release-.quorvane.test" "$good_size" "$good_digest" \
    "QUORVANE_RELEASE_HOST is 'release-.quorvane.test': not a release host name: a DNS name is dot-separated labels of letters, digits and inner hyphens."
refused "host with an empty label" "release..quorvane.test" "$good_size" "$good_digest" \
    "QUORVANE_RELEASE_HOST is 'release..quorvane.test': not a release host name: a DNS name is dot-separated labels of letters, digits and inner hyphens."
refused "empty host" "" "$good_size" "$good_digest" \
    "QUORVANE_RELEASE_HOST is '': not a release host name: a DNS name is dot-separated labels of letters, digits and inner hyphens."
refused "IPv4 address as host" "192.0.2.7" "$good_size" "$good_digest" \
    "QUORVANE_RELEASE_HOST is '192.0.2.7': not a release host name: an IP address is not a host name; the certificate names the host."
refused "IPv6 address as host" "[2001:db8::7]" "$good_size" "$good_digest" \
    "QUORVANE_RELEASE_HOST is '[2001:db8::7]': not a release host name: an IP address is not a host name; the certificate names the host."
refused "size 0" "$good_host" 0 "$good_digest" \
    "QUORVANE_PAYLOAD_SIZE is '0': the payload size is a whole number of bytes from 1 to 9223372036854775807, without sign or leading zeros."
refused "size 2^63" "$good_host" 9223372036854775808 "$good_digest" \
    "QUORVANE_PAYLOAD_SIZE is '9223372036854775808': the payload size is a whole number of bytes from 1 to 9223372036854775807, without sign or leading zeros."
refused "size with a unit" "$good_host" 32MiB "$good_digest" \
    "QUORVANE_PAYLOAD_SIZE is '32MiB': the payload size is a whole number of bytes from 1 to 9223372036854775807, without sign or leading zeros."
refused "negative size" "$good_host" -1 "$good_digest" \
    "QUORVANE_PAYLOAD_SIZE is '-1': the payload size is a whole number of bytes from 1 to 9223372036854775807, without sign or leading zeros."

# The largest size, a host and a digest in capitals: accepted, and compiled in lower case.
upper_digest=$(printf '%s' "$good_digest" | tr a-f A-F)
if configure "Release-1.Quorvane.TEST" 9223372036854775807 "$upper_digest"; then
    expected="L\"release-1.quorvane.test\", L\"$good_digest\", 9223372036854775807ULL, L\"8.1.0\","
    if tr -s ' \n' '  ' <"$scratch/tree/src/quorvane_settings.cpp" | grep -qF -- "$expected" &&
       [ "$(cat "$scratch/tree/payload.sha256")" = "$good_digest" ]; then
        passed=$((passed + 1))
    else
        echo "FAIL accepted settings: no $expected in:"
        cat "$scratch/tree/src/quorvane_settings.cpp"
        failed=$((failed + 1))
    fi
else
    echo "FAIL accepted settings: the configure step failed:"
    cat "$scratch/out"
    failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
rm -rf "$scratch"
[ "$failed" -eq 0 ]
