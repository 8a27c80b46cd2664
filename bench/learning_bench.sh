#!/usr/bin/env bash
# Knowledge tracing on simulated cohorts: AUC and RMSE of the defaults, the fitted parameters and the
# generating model (bench/learning_eval.cpp). One seed here; `learning_eval --seeds 5` for the README's figures.
# These are not times: a seeded simulation gives the same figures at any machine load, so one run is all there
# is to take, with no rounds and no spread.
set -euo pipefail
cd "$(dirname "$0")/.."
eval_bin=build/bin/learning_eval
[ -x "$eval_bin" ] || { echo "learning_bench: build first (make build)" >&2; exit 1; }
# The store's scratch database: tmpfs when there is one, so the figures wait on no disk.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
"$eval_bin" "$@"
