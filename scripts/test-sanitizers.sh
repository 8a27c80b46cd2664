#!/usr/bin/env bash
# make test-sanitizers: the unit and integration suites of the core, the CLI and the shell's rules,
# built and run under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/), with the app
# itself driven through the end-to-end suite in that build, then under ThreadSanitizer
# (build-tsan/). Only the targets those suites need are built.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(core_tests core_portable_tests core_token_tests core_icu_loading_test core_fault_tests token_store_churn cli_tests brisvane-cli shell_tests)

# The app itself (the shell, the bridge and the core in one process) under ASan + UBSan, driven by
# the end-to-end suite: its window, bridge calls that fail slowly while the page reloads, and the
# student's journeys against the practice service of the ordinary build (`make test` has built it;
# without it the journeys are skipped). GTK and WebKit are not instrumented; LSan's suppressions
# for what they keep until exit are in tests/e2e/lsan.supp, each with its reason. The preset leaves
# out UBSan's vptr check: WebKit is built without RTTI, and JavaScriptCore's shared_ptr control
# blocks, released through the app's instrumented libstdc++ code, would all fail it.
asan_app() {
    local started
    started=$(date +%s)
    cmake --build --preset asan --target brisvane brisvane-without-page
    local practice=build/bin/brisvane-practice
    E2E_PRACTICE_BIN="$([ -x "$practice" ] && echo "$PWD/$practice")" \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:fast_unwind_on_malloc=0" \
    LSAN_OPTIONS="suppressions=$PWD/tests/e2e/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" E2E_TEST_TIMEOUT_MS=300000 \
        tests/e2e/run-e2e.sh build-asan/bin build-asan/e2e-screenshots
    echo "asan app: built and driven in $(( $(date +%s) - started )) s"
}

for preset in ${SANITIZER_PRESETS:-asan tsan}; do
    started=$(date +%s)
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target "${targets[@]}"
    built=$(date +%s)
    ctest --preset "$preset"
    echo "$preset: built in $(( built - started )) s, tested in $(( $(date +%s) - built )) s"
    if [ "$preset" = asan ]; then asan_app; fi
done
