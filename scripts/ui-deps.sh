#!/usr/bin/env bash
# Installs the page's npm packages from the lock file when they are missing or older than it.
set -euo pipefail
cd "$(dirname "$0")/../ui"
[ -f package-lock.json ] || exit 0
stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  npm ci --no-audit --no-fund
fi
