#!/usr/bin/env bash
# Installs the npm packages of the page (ui/) and of the end-to-end tests (tests/e2e/) from their
# lock files, when they are missing or older than the lock file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
for dir in ui tests/e2e; do
  cd "$root/$dir" 2>/dev/null || continue
  [ -f package-lock.json ] || continue
  stamp=node_modules/.package-lock.json
  if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
    npm ci --no-audit --no-fund
  fi
done
