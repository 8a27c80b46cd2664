#!/usr/bin/env bash
# `make bench`: every benchmark in bench/, each printing its figures beside its reference, between two lines
# saying how busy the machine was (figures taken on a loaded machine are noisier).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/stats.sh
echo "before: $(machine_load)"
for b in bench/*.sh; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b"
done
echo "after: $(machine_load)"
