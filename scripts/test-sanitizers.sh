#!/usr/bin/env bash
# make test-sanitizers: the unit and integration suites of the core, the CLI and the shell's rules,
# built and run under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/), then under
# ThreadSanitizer (build-tsan/). Only the targets those suites need are built.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(core_tests core_token_tests core_icu_loading_test core_fault_tests token_store_churn cli_tests brisvane-cli shell_tests)
for preset in ${SANITIZER_PRESETS:-asan tsan}; do
    started=$(date +%s)
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target "${targets[@]}"
    built=$(date +%s)
    ctest --preset "$preset"
    echo "$preset: built in $(( built - started )) s, tested in $(( $(date +%s) - built )) s"
done
