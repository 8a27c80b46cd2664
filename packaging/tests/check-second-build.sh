#!/usr/bin/env bash
# Checks that a build of an up-to-date tree does nothing, as `make run` and `make build` expect:
# configure again as they do, build once to catch up, then a second build must be "no work to do".
# Usage: check-second-build.sh <source-dir> <build-dir>
set -uo pipefail

source_dir="${1:?usage: check-second-build.sh <source-dir> <build-dir>}"
build="${2:?usage: check-second-build.sh <source-dir> <build-dir>}"

if ! out="$(cmake -S "$source_dir" -B "$build" 2>&1)"; then
  echo "FAIL: configure failed: $out" >&2; exit 1
fi
if ! out="$(cmake --build "$build" 2>&1)"; then
  echo "FAIL: the first build failed: $out" >&2; exit 1
fi
out="$(cmake --build "$build" 2>&1)"
if ! grep -q "ninja: no work to do" <<<"$out"; then
  echo "FAIL: a second build did work:" >&2
  echo "$out" >&2
  exit 1
fi
echo "second build: no work to do"
