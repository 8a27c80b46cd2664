#!/usr/bin/env bash
# Builds the request fuzz target with clang into BUILD_DIR and runs it for SECONDS (default 30) from the seeds.
# Usage: tests/server/fuzz/run.sh BUILD_DIR [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
seconds=${2:-${FUZZ_SECONDS:-30}}
command -v clang++-16 >/dev/null || { echo "run.sh: clang++-16 is missing (scripts/install-deps.sh)" >&2; exit 1; }
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build" >/dev/null
corpus=$build/corpus
mkdir -p "$corpus"
# Findings land in the build dir; the seeds in the tree stay as they are.
"$build/request_fuzz" -max_total_time="$seconds" -max_len=70000 -print_final_stats=1 \
  -artifact_prefix="$build/" "$corpus" "$here/seeds" 2>&1 | tail -n 15
