#!/usr/bin/env bash
# `make run`: the app against the local practice service (filled in as the pieces land).
set -euo pipefail
echo "brisvane: nothing to run yet" >&2
