#!/usr/bin/env bash
# Stops a service started by scripts/start-practice.sh: SIGTERM to its recorded PID, then waits for it to exit.
# Usage: scripts/stop-practice.sh STATE_DIR
set -euo pipefail

state=${1:?usage: stop-practice.sh STATE_DIR}
env_file="$state/practice.env"
[ -f "$env_file" ] || { echo "stop-practice.sh: nothing recorded in $env_file" >&2; exit 0; }
pid=$(sed -n 's/^PRACTICE_PID=//p' "$env_file")
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
  kill -TERM "$pid"
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "stop-practice.sh: PID $pid did not stop within 10 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
fi
rm -f "$env_file"
