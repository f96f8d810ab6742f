#!/usr/bin/env bash
# run_exit_status_cases.sh CASES EMULATOR EXE DIGEST HOST URL PROGRAMDATA
# Runs the executable (under EMULATOR when not empty, e.g. Wine) once per line of CASES and
# compares its exit status and its standard error with the expected ones. URL is the release
# address the executable was built for, as the build computes it; its path is what follows the
# host.
set -u
cases=$1 emulator=$2 exe=$3 digest=$4 host=$5 url=$6 programdata=$7
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
passed=0 failed=0
while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in '#'* | '') continue ;; esac
    line=${line//\{URL\}/$url}
    line=${line//\{PATH\}/"${url#"https://$host"}"}
    line=${line//\{HOST\}/$host}
    line=${line//\{DIGEST\}/$digest}
    line=${line//\{PROGRAMDATA\}/"$programdata"}
    # Split on every tab, keeping empty fields (read -a would merge them).
    fields=() rest=$line
    while [[ $rest == *$'\t'* ]]; do
        fields+=("${rest%%$'\t'*}")
        rest=${rest#*$'\t'}
    done
    fields+=("$rest")
    expected=${fields[0]} expectedError=${fields[1]}
    args=("${fields[@]:2}")
    if [ -n "$emulator" ]; then
        "$emulator" "$exe" "${args[@]}" </dev/null >/dev/null 2>"$errors"
    else
        "$exe" "${args[@]}" </dev/null >/dev/null 2>"$errors"
    fi
    status=$?
    # Wine announces a prefix it sets up on its own standard error; nothing else is allowed.
    error=$(grep -v '^wine: ' "$errors")
    if [ "$status" = "$expected" ] && [ "$error" = "$expectedError" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAILED: expected %s, got %s for:' "$expected" "$status"
        printf ' [%s]' "${args[@]}"
        printf '\n  expected on stderr: %s\n  got on stderr:      %s\n' "$expectedError" "$error"
    fi
done < "$cases"
echo "exit statuses: $passed passed, $failed failed"
[ "$failed" = 0 ]
