#!/usr/bin/env bash
# `make run`: starts the practice service (its data in ~/.local/share/brisvane-practice), opens the
# app against it, and stops the service when the app's window closes.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${BRISVANE_BIN_DIR:-$root/build/bin}"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: there is no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset)." >&2
  echo "run.sh: on a machine without one, run it under a virtual X server: xvfb-run -a make run" >&2
  exit 1
fi
[ -x "$bin/brisvane" ] || { echo "run.sh: $bin/brisvane is not built; run make build first" >&2; exit 1; }

state="${XDG_DATA_HOME:-$HOME/.local/share}/brisvane-practice"
if [ -x "$bin/brisvane-practice" ] && [ -x "$root/scripts/start-practice.sh" ]; then
  "$root/scripts/start-practice.sh" --state "$state" --bin "$bin/brisvane-practice" >/dev/null
  trap '"$root/scripts/stop-practice.sh" "$state"' EXIT
  set -a
  # shellcheck disable=SC1091
  . "$state/practice.env"
  set +a
  echo "run.sh: practice service at $BRISVANE_KNOWLEDGE_URL and $BRISVANE_QUESTIONS_URL (data in $state)"
else
  echo "run.sh: the practice service is not built; the app uses its configured service addresses" >&2
fi

# Not exec: the trap must stop the service once the window has closed.
status=0
"$bin/brisvane" || status=$?
exit "$status"
