#!/usr/bin/env bash
# install-deps.sh [PACKAGE...]: installs, as root on Debian 12, what building and testing need,
# and the given further packages, as far as they are not there yet.
set -euo pipefail
packages=("$@" cmake g++ make libgtest-dev googletest libbenchmark-dev libcurl4-openssl-dev libssl-dev
          openssl g++-mingw-w64-x86-64-posix wine64 util-linux iproute2 nginx ca-certificates
          clang clang-format libclang-rt-14-dev osslsigncode nsis wixl msitools libfuse3-dev fuse3)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
