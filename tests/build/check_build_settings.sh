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

# configure HOST SIZE DIGEST [VERSION]: every run sets all four, so no value of an earlier run
# stays in the scratch tree's cache.
configure() {
    cmake -S "$source_dir" -B "$scratch/tree" -DQUORVANE_RELEASE_HOST="$1" \
          -DQUORVANE_PAYLOAD_SIZE="$2" -DQUORVANE_PAYLOAD_SHA256="$3" \
          -DQUORVANE_VERSION="${4:-}" >"$scratch/out" 2>&1
}

# refused NAME HOST SIZE DIGEST MESSAGE [VERSION]: the configure step fails and says MESSAGE
# (CMake wraps long messages, so white space is compared collapsed).
refused() {
    local name=$1 message=$5
    if configure "$2" "$3" "$4" "${6:-}"; then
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

# The demo payload's digest is built in for the demo release alone.
refused "another host without a digest" downloads.example.com "$good_size" "" \
    "QUORVANE_PAYLOAD_SHA256 is empty: give the SHA-256 of the payload (64 hexadecimal digits) for host 'downloads.example.com' and size 33554432; only the demo release (release.quorvane.test, 33554432 bytes) builds without it."
refused "another size without a digest" "$good_host" 1048576 "" \
    "QUORVANE_PAYLOAD_SHA256 is empty: give the SHA-256 of the payload (64 hexadecimal digits) for host 'release.quorvane.test' and size 1048576; only the demo release (release.quorvane.test, 33554432 bytes) builds without it."
refused "version of two numbers" "$good_host" "$good_size" "$good_digest" \
    "QUORVANE_VERSION is '8.1': a version is three numbers from 0 to 65535 without leading zeros, such as 8.1.0." 8.1
refused "version with a leading zero" "$good_host" "$good_size" "$good_digest" \
    "QUORVANE_VERSION is '8.01.0': a version is three numbers from 0 to 65535 without leading zeros, such as 8.1.0." 8.01.0
refused "version past a version resource's 65535" "$good_host" "$good_size" "$good_digest" \
    "QUORVANE_VERSION is '8.65536.0': a version is three numbers from 0 to 65535 without leading zeros, such as 8.1.0." 8.65536.0

# accepted NAME HOST SIZE DIGEST VERSION SETTINGS URL: the configure step succeeds, the generated
# settings hold SETTINGS (white space collapsed) and release.url is URL.
accepted() {
    local name=$1 expected=$6 url=$7
    if ! configure "$2" "$3" "$4" "$5"; then
        echo "FAIL $name: the configure step failed:"
        cat "$scratch/out"
        failed=$((failed + 1))
    elif tr -s ' \n' '  ' <"$scratch/tree/src/quorvane_settings.cpp" | grep -qF -- "$expected" &&
         [ "$(cat "$scratch/tree/release.url")" = "$url" ]; then
        passed=$((passed + 1))
    else
        echo "FAIL $name: no $expected in the settings, or release.url is not $url:"
        cat "$scratch/tree/src/quorvane_settings.cpp" "$scratch/tree/release.url"
        failed=$((failed + 1))
    fi
}
accepted "the demo release in capitals, without a digest" Release.Quorvane.TEST "$good_size" "" "" \
    "L\"release.quorvane.test\", L\"$good_digest\", 33554432ULL, L\"8.1.0\"," \
    "https://release.quorvane.test/releases/Quorvane/8.1.0/$good_digest.7z"
accepted "a version set for the build" "$good_host" "$good_size" "$good_digest" 9.2.3 \
    "L\"release.quorvane.test\", L\"$good_digest\", 33554432ULL, L\"9.2.3\"," \
    "https://release.quorvane.test/releases/Quorvane/9.2.3/$good_digest.7z"
accepted "the largest version" "$good_host" "$good_size" "$good_digest" 65535.0.65535 \
    "L\"65535.0.65535\"," "https://release.quorvane.test/releases/Quorvane/65535.0.65535/$good_digest.7z"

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
