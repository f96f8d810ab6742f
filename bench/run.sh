#!/usr/bin/env bash
# bench/run.sh [--quick]: benchmarks quorvane-fetch against curl, aria2c, openssl and sha256sum,
# as root on Debian 12. Installs what is missing, builds one release variant per payload size
# (build/bench-<size>), then inside the sandbox (tests/sandbox/sandbox.sh) starts nginx as
# release.quorvane.test on port 443 (TLS 1.2 only, a CA of its own that only the sandbox trusts)
# and times every side of each comparison in one hyperfine invocation. Prints a markdown table
# and leaves it, with the profile of the largest segmented run, in build/bench-results/.
# --quick uses 64 MiB only (the full run: 64 MiB, 256 MiB and 1 GiB).
# bench/run.sh --compare-with OLD_CHECKOUT instead times the program built from OLD_CHECKOUT (a
# checkout of an earlier commit, e.g. a git worktree; built in OLD_CHECKOUT/build/bench-<size>)
# against this checkout's, side by side on the same payloads: whole segmented runs and the
# verifying phase alone, 1 GiB on tmpfs and on disk and 4 GiB on disk, in interleaved rounds.
# Prints its tables and leaves them in build/bench-results/compare.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
small=4194304

if [ "${1:-}" != --inside-sandbox ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "bench/run.sh: run as root (the sandbox needs mount and network namespaces)" >&2
        exit 1
    fi
    sizes=(67108864 268435456 1073741824)
    old=""
    case "${1:-}" in
    --quick) sizes=(67108864) ;;
    --compare-with)
        old=$(cd "${2:?bench/run.sh: --compare-with needs the older checkout}" && pwd)
        sizes=(1073741824 4294967296)
        ;;
    esac
    "$root/scripts/install-deps.sh" nginx curl aria2 hyperfine time openssl python3 strace linux-perf
    jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
    # Each size is the demo payload of that size, made by the build's own generator; only the
    # demo release builds without its digest, so every other size is given it.
    generator=$root/build/bench-tools/make-payload
    mkdir -p "$root/build/bench-tools"
    c++ -std=c++20 -O2 -I"$root/tools" "$root/tools/payload/make_payload.cpp" \
        "$root/tools/payload/payload_generator.cpp" -o "$generator"
    for size in "$small" "${sizes[@]}"; do
        echo "building build/bench-$size"
        payload=$root/build/bench-$size/payloads/demo-$size.bin
        mkdir -p "$(dirname "$payload")"
        [ -f "$payload" ] || "$generator" "$size" "$payload"
        cmake -S "$root" -B "$root/build/bench-$size" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DQUORVANE_PAYLOAD_SIZE="$size" \
            -DQUORVANE_PAYLOAD_SHA256="$(sha256sum "$payload" | cut -c1-64)" >/dev/null
        cmake --build "$root/build/bench-$size" -j "$jobs" --target quorvane-fetch >/dev/null
    done
    cmake --build "$root/build/bench-$small" -j "$jobs" --target cancel-event >/dev/null
    for size in ${old:+"${sizes[@]}"}; do
        echo "building $old/build/bench-$size"
        # For the same payload as this checkout's build: with its digest given, none is generated.
        cmake -S "$old" -B "$old/build/bench-$size" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DQUORVANE_PAYLOAD_SIZE="$size" \
            -DQUORVANE_PAYLOAD_SHA256="$(cat "$root/build/bench-$size/payload.sha256")" >/dev/null
        cmake --build "$old/build/bench-$size" -j "$jobs" --target quorvane-fetch >/dev/null
        if ! cmp -s "$old/build/bench-$size/release.url" "$root/build/bench-$size/release.url"; then
            echo "bench/run.sh: $old fetches the payload from another address than this" \
                "checkout: $(cat "$old/build/bench-$size/release.url")" >&2
            exit 1
        fi
    done
    exec "$root/tests/sandbox/sandbox.sh" "$0" --inside-sandbox ${old:+--compare-with "$old"} \
        "${sizes[@]}"
fi
shift
old=""
if [ "${1:-}" = --compare-with ]; then
    old=$2
    shift 2
fi
sizes=("$@")
largest=${sizes[-1]}
results="$root/build/bench-results"
mkdir -p "$results"
table="$results/table.md"

tmp=$(mktemp -d /var/tmp/quorvane-bench.XXXXXX)
chmod 0755 "$tmp"
# Every build has the same release directory; only the digest in the file name differs.
release_path=$(cat "$root/build/bench-$small/release.url")
release_path=/${release_path#https://*/}
served="$tmp/www$(dirname "$release_path")"
event=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
# A run that stops early says what nginx and the programs under test left: nginx's last
# complaints and the last record of every cache directory.
explain() {
    echo "bench/run.sh: stopped with exit status $1" >&2
    [ -s "$tmp/error.log" ] && tail -n 5 "$tmp/error.log" | sed 's/^/  nginx: /' >&2
    for record in /var/lib/Quorvane/InstallerCache/*/status.txt; do
        [ -f "$record" ] && echo "  last record in $(dirname "$record"): $(cat "$record")" >&2
    done
    return 0
}
cleanup() {
    local status=$?
    [ $status -ne 0 ] && explain $status
    [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null
    mountpoint -q /var/lib && umount /var/lib 2>/dev/null
    # Its input closed, the tool removes the event.
    [ -n "${holder[1]:-}" ] && eval "exec ${holder[1]}>&-" && wait "$holder_PID"
    for file in "$served"/*.7z; do
        mountpoint -q "$file" && umount "$file"
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

# A CA of our own and a leaf for the release host; only this CA is trusted inside the sandbox.
mkdir -m 0700 "$tmp/tls"
(
    cd "$tmp/tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -keyout ca.key -out ca.crt -subj "/CN=Quorvane Bench CA" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key \
        -out leaf.csr -subj "/CN=release.quorvane.test" 2>/dev/null
    printf '%s\n' "subjectAltName=DNS:release.quorvane.test" "basicConstraints=CA:FALSE" \
        "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >leaf.ext
    openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
        -extfile leaf.ext -out leaf.crt 2>/dev/null
)
cat "$tmp/tls/ca.crt" >"$QUORVANE_SANDBOX_CA_BUNDLE"
ca="$tmp/tls/ca.crt"

digest_of() { cat "$root/build/bench-$1/payload.sha256"; }
# nginx's workers run as nobody, who may not enter the directories above the checkout (a home
# directory of mode 0700): each payload is bound, read-only, into $tmp, which anyone may enter.
# The mounts belong to the sandbox and end with it.
mkdir -p "$served"
for size in "$small" "${sizes[@]}"; do
    : >"$served/$(digest_of "$size").7z"
    mount --bind -o ro "$root/build/bench-$size/payloads/demo-$size.bin" \
        "$served/$(digest_of "$size").7z"
done
sed "s|@DIR@|$tmp|g" "$root/bench/nginx.conf.in" >"$tmp/nginx.conf"
nginx -c "$tmp/nginx.conf"
# The cancel event that a setup program would own; the tool answers "set" and "reset" once done.
coproc holder { "$root/build/bench-$small/tests/cancel-event" "Local\\QuorvaneDownloadCancel-$event"; }
read -r _ <&"${holder[0]}"
cancel_event() { echo "$1" >&"${holder[1]}" && read -r _ <&"${holder[0]}"; }

# Points release.quorvane.test at one of nginx's servers (see nginx.conf.in). /etc/hosts is the
# sandbox's own file, bound over the host's.
cat >"$tmp/point" <<'EOF'
#!/bin/sh
printf '127.0.0.1\tlocalhost\n%s\trelease.quorvane.test\n::1\tlocalhost\n' "$1" >/etc/hosts
EOF
# prepare ADDRESS [CACHE]: before each run, the chosen server and no output of earlier runs.
# With CACHE (a cache directory), the run instead finds the four complete segment files and
# their state file saved in $saved in that directory, and nothing else; with "parts", the same
# four files wait in bench-out as p0..p3 and the cache directories hold only their lock files.
saved=/run/quorvane-bench-segments
# The comparison's 4 GiB set would take that much memory on the sandbox's /run: it goes to disk.
[ -n "$old" ] && saved="$tmp/saved"
cat >"$tmp/prepare" <<EOF
#!/bin/sh
$tmp/point "\$1"
rm -rf /var/lib/bench-out
mkdir -p /var/lib/bench-out
case "\${2:-}" in
"") rm -rf /var/lib/Quorvane ;;
parts) find /var/lib/Quorvane -type f ! -name download.lock -delete
       for i in 0 1 2 3; do cp $saved/segment-\$i.part /var/lib/bench-out/p\$i; done ;;
*) find "\$2" -maxdepth 1 -type f ! -name download.lock -delete
   cp $saved/* "\$2/" ;;
esac
EOF
chmod +x "$tmp/point" "$tmp/prepare"

url_of() { cat "$root/build/bench-$1/release.url"; }
cache_of() { echo "/var/lib/Quorvane/InstallerCache/$(digest_of "$1")"; }
# fetch_of SIZE [CHECKOUT]: the command line of the program built for SIZE, by default from this
# checkout.
fetch_of() {
    local dir="C:\\var\\lib\\Quorvane\\InstallerCache\\$(digest_of "$1")"
    printf "%s --cache-dir '%s' --status '%s' --cancel-event '%s' >/dev/null" \
        "${2:-$root}/build/bench-$1/src/quorvane-fetch" "$dir" "$dir\\status.txt" \
        "Local\\QuorvaneDownloadCancel-$event"
}
out=/var/lib/bench-out
curl_tls="curl -sSf --tlsv1.2 --tls-max 1.2"
check_of() { echo "[ \"\$(openssl dgst -sha256 -r $1 | cut -c1-64)\" = $2 ]"; }
# curl4_of SIZE [sync]: four ranged curls at once, joined with cat and checked with openssl;
# with "sync", each part and the joined file are flushed to disk before they are used.
curl4_of() {
    local size=$1 url quarter parts="" flush=":" joined=":"
    url=$(url_of "$size")
    quarter=$((size / 4))
    for i in 0 1 2 3; do
        local first=$((i * quarter)) last=$(((i + 1) * quarter - 1))
        [ $i -eq 3 ] && last=$((size - 1))
        [ "${2:-}" = sync ] && flush="sync $out/p$i" joined="sync $out/payload.7z"
        parts+="{ $curl_tls --range $first-$last -o $out/p$i $url && $flush; } & "
    done
    echo "${parts}wait && cat $out/p0 $out/p1 $out/p2 $out/p3 >$out/payload.7z && $joined && rm $out/p? && $(check_of $out/payload.7z "$(digest_of "$size")")"
}
# curl1_of SIZE [sync]: one curl and openssl; with "sync", the file is flushed before the check.
curl1_of() {
    local flush=":"
    [ "${2:-}" = sync ] && flush="sync $out/payload.7z"
    echo "$curl_tls -o $out/payload.7z $(url_of "$1") && $flush && $(check_of $out/payload.7z "$(digest_of "$1")")"
}
# aria2c's own resolver finds no address in a namespace with only loopback, hence
# --async-dns=false; -k1M lets it split even 64 MiB into four ranges (its default minimum is 20M).
aria_of() {
    echo "aria2c -q --async-dns=false -x4 -s4 -k1M --ca-certificate=$ca --checksum=sha-256=$(digest_of "$1") -d $out -o payload.7z $(url_of "$1")"
}

mib() { echo "$(($1 / 1048576)) MiB"; }

# --compare-with: the program built from the older checkout ("before") and from this one
# ("after") on the same payloads. hyperfine runs all runs of one command before the next, which
# on a machine that others load at the same time measures their load as much as the build; here
# every scenario runs in $rounds rounds of one run of each command, each round starting with the
# next command, each run after its preparation and a sync (so no write-back of a preparation
# falls into a timed run), and compare.py sets the medians and the same-round ratios side by side.
rounds=${QUORVANE_BENCH_ROUNDS:-9}
# timed SCENARIO ROUND POSITION NAME PREPARE COMMAND: one run of COMMAND after `prepare PREPARE`
# (split on purpose), as one line of $tmp/runs.tsv: wall, user and system seconds, peak RSS in
# KiB. POSITION is the command's place in its scenario's list.
timed() {
    local start end
    # shellcheck disable=SC2086
    "$tmp/prepare" $5
    sync
    start=$EPOCHREALTIME
    /usr/bin/time -f '%U\t%S\t%M' -o "$tmp/time.txt" sh -c "$6"
    end=$EPOCHREALTIME
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$3" "$4" "$2" \
        "$(awk -v from="$start" -v to="$end" 'BEGIN { printf "%.4f", to - from }')" \
        "$(cat "$tmp/time.txt")" >>"$tmp/runs.tsv"
}
# interleaved SCENARIO (NAME PREPARE COMMAND)...: one untimed run of each command, then the
# rounds.
interleaved() {
    local scenario=$1 names=() preps=() commands=()
    shift
    while [ $# -gt 0 ]; do
        names+=("$1") preps+=("$2") commands+=("$3")
        shift 3
    done
    echo "== $scenario"
    for i in "${!names[@]}"; do
        # shellcheck disable=SC2086
        "$tmp/prepare" ${preps[$i]}
        sh -c "${commands[$i]}"
    done
    for round in $(seq "$rounds"); do
        for k in "${!names[@]}"; do
            local i=$(((round + k) % ${#names[@]}))
            timed "$scenario" "$round" "$i" "${names[$i]}" "${preps[$i]}" "${commands[$i]}"
        done
    done
}
compare_builds() {
    local before after size place cat_check flushed
    before="quorvane-fetch $(git -C "$old" rev-parse --short HEAD) (before)"
    after="quorvane-fetch $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- src || echo +changes) (after)"
    : >"$tmp/runs.tsv"
    for place in tmpfs disk; do
        if [ $place = disk ]; then
            mkdir -p "$tmp/disk"
            mount --bind "$tmp/disk" /var/lib
        fi
        for size in "${sizes[@]}"; do
            # 4 GiB on disk only.
            [ $place = tmpfs ] && [ "$size" != "${sizes[0]}" ] && continue
            interleaved "segmented $(mib "$size"), $place" \
                "$before" 127.0.0.1 "$(fetch_of "$size" "$old")" \
                "$after" 127.0.0.1 "$(fetch_of "$size")"
            # The verifying phase alone, as in the main run, from the four segment files a
            # complete run leaves.
            "$tmp/prepare" 127.0.0.1
            sh -c "$(fetch_of "$size")"
            rm -rf "$saved"
            mkdir -p "$saved"
            cp "$(cache_of "$size")"/segment-?.part "$(cache_of "$size")/segments.validator.txt" \
                "$saved/"
            cat_check="cat $out/p0 $out/p1 $out/p2 $out/p3 >$out/payload.7z"
            flushed=()
            if [ $place = disk ]; then
                flushed=("cat + openssl dgst, flushed like quorvane-fetch" "127.0.0.1 parts"
                    "$cat_check && sync $out/payload.7z && $(check_of $out/payload.7z "$(digest_of "$size")")")
            fi
            interleaved "verifying phase $(mib "$size") (four complete segments), $place" \
                "$before" "127.0.0.1 $(cache_of "$size")" "$(fetch_of "$size" "$old")" \
                "$after" "127.0.0.1 $(cache_of "$size")" "$(fetch_of "$size")" \
                "cat + openssl dgst" "127.0.0.1 parts" \
                "$cat_check && $(check_of $out/payload.7z "$(digest_of "$size")")" "${flushed[@]}"
        done
    done
    umount /var/lib
    rm -rf "$saved"
    cp "$tmp/runs.tsv" "$results/compare-runs.tsv"
    python3 "$root/bench/compare.py" "$tmp/runs.tsv" >"$results/compare.md"
    echo
    cat "$results/machine.txt"
    echo "rounds: $rounds; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo
    cat "$results/compare.md"
}

# Before anything is timed: nginx serves every payload and quorvane-fetch completes a download.
for size in "$small" "${sizes[@]}"; do
    if ! answer=$($curl_tls --range 0-0 -o /dev/null "$(url_of "$size")" 2>&1); then
        echo "bench/run.sh: nginx does not serve $(url_of "$size"): $answer" >&2
        exit 1
    fi
done
"$tmp/prepare" 127.0.0.1
sh -c "$(fetch_of "$small")" && status=0 || status=$?
if [ "$status" -ne 0 ]; then
    echo "bench/run.sh: quorvane-fetch fails to download the $(mib "$small") payload" \
        "(exit status $status)" >&2
    exit 1
fi

# compare RUNS SCENARIO (NAME ADDRESS COMMAND)...: one hyperfine invocation for all commands,
# then one more run of each under /usr/bin/time -v for its peak RSS (for a pipeline: its
# largest process).
compare() {
    local runs=$1 scenario=$2
    shift 2
    local args=() names=() addresses=() commands=()
    while [ $# -gt 0 ]; do
        names+=("$1") addresses+=("$2") commands+=("$3")
        args+=(--prepare "$tmp/prepare $2" --command-name "$1" "$3")
        shift 3
    done
    echo "== $scenario"
    hyperfine --style basic --output inherit --warmup 1 --runs "$runs" \
        --export-json "$tmp/run.json" "${args[@]}"
    local peaks=()
    for i in "${!commands[@]}"; do
        # An address may come with the prepare script's second argument: split on purpose.
        # shellcheck disable=SC2086
        "$tmp/prepare" ${addresses[$i]}
        /usr/bin/time -v -o "$tmp/time.txt" sh -c "${commands[$i]}"
        peaks+=("$(awk -F': ' '/Maximum resident set size/ {print $2}' "$tmp/time.txt")")
    done
    python3 "$root/bench/summarize.py" "$table" "$scenario" "$tmp/run.json" "${peaks[@]}"
}

: >"$table"
{
    echo "machine: $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(free -g | awk '/^Mem:/ {print $2}') GiB RAM, kernel $(uname -r)"
    echo "disk: $(findmnt -n -o SOURCE,FSTYPE --target "$tmp" | tr -s ' '), $(lsblk -dn -o NAME,ROTA,SIZE "$(findmnt -n -o SOURCE --target "$tmp")" 2>/dev/null | awk '{print ($2 ? "rotational" : "non-rotational"), $3}')"
    echo "tools: $(nginx -v 2>&1 | cut -d' ' -f3), $(curl --version | head -1 | cut -d' ' -f1-2,5), aria2c $(aria2c --version | head -1 | cut -d' ' -f3), $(openssl version | cut -d' ' -f1-2), hyperfine $(hyperfine --version | cut -d' ' -f2)"
} >"$results/machine.txt"
if [ -n "$old" ]; then
    compare_builds
    exit 0
fi
echo "| scenario | command | median s | min–max s | user+sys s | peak RSS MiB | ratio |" >>"$table"
echo "|---|---|---|---|---|---|---|" >>"$table"

for place in disk tmpfs; do
    if [ $place = disk ]; then
        mkdir -p "$tmp/disk"
        mount --bind "$tmp/disk" /var/lib
    else
        umount /var/lib
    fi
    for size in "${sizes[@]}"; do
        # quorvane-fetch flushes what it downloads (each segment, then the merged file) to disk
        # before it verifies and publishes it; on disk, one more command gives curl the same.
        durable=() durable1=()
        if [ $place = disk ]; then
            durable=("4× curl --range + cat + openssl dgst, flushed like quorvane-fetch" \
                127.0.0.1 "$(curl4_of "$size" sync)")
            durable1=("curl + openssl dgst, flushed like quorvane-fetch" \
                127.0.0.2 "$(curl1_of "$size" sync)")
        fi
        compare 7 "segmented $(mib "$size"), $place" \
            quorvane-fetch 127.0.0.1 "$(fetch_of "$size")" \
            "aria2c -x4 -s4" 127.0.0.1 "$(aria_of "$size")" \
            "4× curl --range + cat + openssl dgst" 127.0.0.1 "$(curl4_of "$size")" "${durable[@]}"
        compare 7 "single stream (ranges ignored) $(mib "$size"), $place" \
            quorvane-fetch 127.0.0.2 "$(fetch_of "$size")" \
            "curl + openssl dgst" 127.0.0.2 "$(curl1_of "$size")" "${durable1[@]}"
    done
    compare 15 "single stream $(mib "$small") (below the segmented threshold), $place" \
        quorvane-fetch 127.0.0.1 "$(fetch_of "$small")" \
        "curl + openssl dgst" 127.0.0.1 "$(curl1_of "$small")"
done

# The rest runs on the sandbox's tmpfs.
limited=${sizes[0]}
[ ${#sizes[@]} -gt 1 ] && limited=${sizes[1]}
compare 7 "limit_rate 50m per connection, $(mib "$limited")" \
    "quorvane-fetch segmented" 127.0.0.3 "$(fetch_of "$limited")" \
    "quorvane-fetch single stream" 127.0.0.4 "$(fetch_of "$limited")"

# The verifying phase alone: a run that finds the four segment files complete (as a successful
# run leaves them) probes the server, then merges them into payload.part and hashes that;
# against it, cat of the same four files and openssl dgst of the result. Each side copies its
# four files from the same saved set before it starts.
"$tmp/prepare" 127.0.0.1
sh -c "$(fetch_of "$largest")"
rm -rf "$saved"
mkdir -p "$saved"
cp "$(cache_of "$largest")"/segment-?.part "$(cache_of "$largest")/segments.validator.txt" "$saved/"
verify_fetch=$(fetch_of "$largest")
verify_cat="cat $out/p0 $out/p1 $out/p2 $out/p3 >$out/payload.7z && $(check_of $out/payload.7z "$(digest_of "$largest")")"
compare 7 "verifying phase $(mib "$largest") (four complete segments, tmpfs)" \
    "quorvane-fetch (probe, merge, SHA-256, publish)" "127.0.0.1 $(cache_of "$largest")" "$verify_fetch" \
    "cat of the four files + openssl dgst" "127.0.0.1 parts" "$verify_cat"
# profile OUTPUT COMMAND: perf's samples of COMMAND by process and shared object, then the top
# symbols.
profile() {
    perf record -q -F 999 -e cpu-clock -o "$tmp/perf.data" -- sh -c "$2" 2>/dev/null
    perf report -i "$tmp/perf.data" --stdio --sort comm,dso 2>/dev/null |
        awk '/%/ && !/^#/ && ++n <= 10' >"$1"
    echo >>"$1"
    perf report -i "$tmp/perf.data" --stdio --sort sym 2>/dev/null |
        awk '/%/ && !/^#/ && ++n <= 16' >>"$1"
}
"$tmp/prepare" 127.0.0.1 "$(cache_of "$largest")"
profile "$results/profile-verifying-fetch.txt" "$verify_fetch"
"$tmp/prepare" 127.0.0.1 parts
profile "$results/profile-verifying-cat.txt" "$verify_cat"
rm -rf "$saved"

# Hashing alone: a run that finds payload.7z in place only verifies it and reports completion.
"$tmp/prepare" 127.0.0.1
sh -c "$(fetch_of "$largest")"
published="$(cache_of "$largest")/payload.7z"
hashing() {
    hyperfine --style basic --output inherit --warmup 1 --runs 7 --export-json "$tmp/run.json" \
        --command-name "quorvane-fetch (verify published payload.7z)" "$(fetch_of "$largest")" \
        --command-name "openssl dgst -sha256" "openssl dgst -sha256 $published >/dev/null" \
        --command-name "sha256sum" "sha256sum $published >/dev/null"
    local peaks=()
    for command in "$(fetch_of "$largest")" "openssl dgst -sha256 $published" "sha256sum $published"; do
        /usr/bin/time -v -o "$tmp/time.txt" sh -c "$command >/dev/null"
        peaks+=("$(awk -F': ' '/Maximum resident set size/ {print $2}' "$tmp/time.txt")")
    done
    python3 "$root/bench/summarize.py" "$table" "hashing $(mib "$largest") (page cache)" \
        "$tmp/run.json" "${peaks[@]}"
}
echo "== hashing"
hashing

# Resume: cancelled once half the payload is in, then run again to completion; nginx's access
# log tells how many body bytes it sent for each run.
resume() {
    local label=$1 size=$2 address=$3
    local status total first second
    "$tmp/prepare" "$address"
    status="$(cache_of "$size")/status.txt"
    : >"$tmp/access.log"
    # The cancelled run's own line on stderr is expected; it is shown only when the run does not
    # end as cancelled.
    sh -c "$(fetch_of "$size")" 2>"$tmp/cancelled.err" &
    local child=$!
    for _ in $(seq 3000); do
        done_bytes=$(cut -d'|' -f3 "$status" 2>/dev/null || echo 0)
        [ "${done_bytes:-0}" -ge $((size / 2)) ] && break
        sleep 0.01
    done
    cancel_event set
    wait $child && status_code=0 || status_code=$?
    if [ "$status_code" -ne 2 ]; then
        cat "$tmp/cancelled.err" >&2
        echo "bench/run.sh: the run cancelled half way ended with exit status $status_code," \
            "not 2" >&2
        exit 1
    fi
    at=$(cut -d'|' -f3 "$status")
    cancel_event reset
    sleep 0.5
    first=$(awk '{s += $NF} END {print s + 0}' "$tmp/access.log")
    : >"$tmp/access.log"
    sh -c "$(fetch_of "$size")"
    sleep 0.5
    second=$(awk '{s += $NF} END {print s + 0}' "$tmp/access.log")
    total=$((first + second))
    echo "| $label, $(mib "$size") | cancelled at $at bytes (exit $status_code) | $first | $second | $((total - size)) |" >>"$tmp/resume.md"
}
echo "== resume"
echo "| resume | interruption | body bytes sent before | after | fetched again |" >"$tmp/resume.md"
echo "|---|---|---|---|---|" >>"$tmp/resume.md"
resume "segmented (2 MiB/s per connection)" "${sizes[0]}" 127.0.0.5
resume "single stream (2 MiB/s)" "$small" 127.0.0.5

# Where the time of the largest segmented run goes, on disk: the files it opens, flushes and
# renames, timestamped by strace; then the status records' phases as they arrive, and a CPU
# profile, on the sandbox's tmpfs.
echo "== profile"
mount --bind "$tmp/disk" /var/lib
"$tmp/prepare" 127.0.0.1
strace -f --seccomp-bpf -tt -T -e trace=openat,fsync,rename,renameat2 -o "$tmp/strace.txt" \
    sh -c "$(fetch_of "$largest")"
{
    echo "| phase ($(mib "$largest") segmented, on disk) | from s | to s | takes s |"
    echo "|---|---|---|---|"
    python3 "$root/bench/timeline.py" "$tmp/strace.txt"
} >"$results/timeline.md"
umount /var/lib
"$tmp/prepare" 127.0.0.1
start=$(date +%s.%N)
sh -c "$(fetch_of "$largest" | sed 's|>/dev/null||')" | while IFS= read -r line; do
    printf '%s %s\n' "$(date +%s.%N)" "$line"
done >"$tmp/phases.txt"
awk -v start="$start" -F'[ |]' '
    { phase = $3; t = $1 - start }
    phase != last { if (last != "") printf "%-12s %7.3f s .. %7.3f s  (%6.3f s)\n", last, from, t, t - from; last = phase; from = t }
    END { printf "%-12s %7.3f s\n", last, t }' "$tmp/phases.txt" >"$results/phases.txt"
"$tmp/prepare" 127.0.0.1
perf record -q -F 999 -e cpu-clock -o "$tmp/perf.data" -- sh -c "$(fetch_of "$largest")" 2>/dev/null
perf report -i "$tmp/perf.data" --stdio --sort dso 2>/dev/null | awk '/%/ && !/^#/ && ++n <= 8' \
    >"$results/profile.txt"
echo >>"$results/profile.txt"
perf report -i "$tmp/perf.data" --stdio --sort dso,sym 2>/dev/null |
    awk '/%/ && !/^#/ && ++n <= 20' >>"$results/profile.txt"

{
    echo
    cat "$tmp/resume.md"
} >>"$table"
echo
cat "$results/machine.txt"
echo
cat "$table"
echo
cat "$results/timeline.md"
echo
echo "status phases of the $(mib "$largest") segmented run on tmpfs (seconds from its start):"
cat "$results/phases.txt"
echo
echo "CPU profile of the $(mib "$largest") segmented run on tmpfs (perf, cpu-clock):"
cat "$results/profile.txt"
echo
echo "CPU profile of the verifying phase, $(mib "$largest") on tmpfs: quorvane-fetch, then cat + openssl dgst:"
cat "$results/profile-verifying-fetch.txt"
echo
cat "$results/profile-verifying-cat.txt"
