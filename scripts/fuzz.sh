#!/usr/bin/env bash
# make fuzz: runs each libFuzzer target of build-fuzz/ for FUZZ_SECONDS (default 600), or for
# FUZZ_RUNS executions when that is set, one after another, and prints each one's figures.
# New inputs go to build-fuzz/tests/fuzz/corpus/<target>; crashes to build-fuzz/fuzz-crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-fuzz
seconds=${FUZZ_SECONDS:-600}
limit=(-max_total_time="$seconds")
[[ -n "${FUZZ_RUNS:-}" ]] && limit=(-runs="$FUZZ_RUNS")
mkdir -p "$build/fuzz-crashes" "$build/fuzz-logs"
status=0
printf '%-18s %14s %10s %8s %s\n' target executions seconds exec/s outcome
for binary in "$build"/bin/fuzz_*; do
    name=${binary##*/fuzz_}
    corpus="$build/tests/fuzz/corpus/$name"
    log="$build/fuzz-logs/$name.log"
    mkdir -p "$corpus"
    started=$(date +%s)
    outcome=clean
    if ! "$binary" "${limit[@]}" -print_final_stats=1 -timeout=10 -rss_limit_mb=4096 \
            -artifact_prefix="$build/fuzz-crashes/$name-" "$corpus" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
        outcome="FAILED (see $log)"
        status=1
    fi
    elapsed=$(( $(date +%s) - started ))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    printf '%-18s %14s %10s %8s %s\n' "$name" "${runs:-?}" "$elapsed" "$(( ${runs:-0} / (elapsed > 0 ? elapsed : 1) ))" "$outcome"
done
exit $status
