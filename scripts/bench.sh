#!/usr/bin/env bash
# `make bench`: every benchmark in bench/, each printing its figures beside its reference.
set -euo pipefail
cd "$(dirname "$0")/.."
for b in bench/*.sh; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b"
done
