#!/usr/bin/env bash
# Starts brisvane-practice in the background for `make run` and the end-to-end tests, waits for "ready",
# and records its PID, ports and client settings in STATE/practice.env (sourceable) and on stdout.
# Stop it with scripts/stop-practice.sh STATE.
#
# Usage: scripts/start-practice.sh --state DIR [--knowledge-port N] [--questions-port N] [--data-dir DIR]
#                                  [--certs DIR] [--bin PATH] [-- more brisvane-practice options]
#   --state DIR         where practice.env, the log (practice.log) and, by default, data/ and certs/ go
#   --knowledge-port N  default 0: a free port, reported in practice.env
#   --questions-port N  default 0: likewise
#   --data-dir DIR      the service's data directory (default STATE/data)
#   --certs DIR         made with scripts/dev-certs.sh if absent (default STATE/certs)
#   --bin PATH          the service binary (default $PRACTICE_BIN, else build/bin/brisvane-practice)
# practice.env holds PRACTICE_PID, KNOWLEDGE_PORT, QUESTIONS_PORT, BRISVANE_KNOWLEDGE_URL,
# BRISVANE_QUESTIONS_URL and SSL_CERT_FILE (the system authorities plus the local one).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
state="" knowledge_port=0 questions_port=0 data_dir="" certs="" bin=${PRACTICE_BIN:-}
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --state) state=$2; shift 2 ;;
    --knowledge-port) knowledge_port=$2; shift 2 ;;
    --questions-port) questions_port=$2; shift 2 ;;
    --data-dir) data_dir=$2; shift 2 ;;
    --certs) certs=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "start-practice.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$state" ] || { echo "start-practice.sh: --state DIR is required" >&2; exit 2; }
mkdir -p "$state"
state=$(cd "$state" && pwd)
data_dir=${data_dir:-$state/data}
certs=${certs:-$state/certs}
bin=${bin:-$root/build/bin/brisvane-practice}
[ -x "$bin" ] || { echo "start-practice.sh: no service binary at $bin (build it, or pass --bin)" >&2; exit 1; }

"$here/dev-certs.sh" "$certs"

if [ -f "$state/practice.env" ]; then
  old_pid=$(sed -n 's/^PRACTICE_PID=//p' "$state/practice.env")
  if [ -n "$old_pid" ] && kill -0 "$old_pid" 2>/dev/null; then
    echo "start-practice.sh: already running as PID $old_pid (see $state/practice.env)" >&2
    exit 1
  fi
fi
rm -f "$state/practice.env" "$state/ports" "$state/stdout"

"$bin" --cert "$certs/server.pem" --key "$certs/server-key.pem" \
  --knowledge-port "$knowledge_port" --questions-port "$questions_port" \
  --data-dir "$data_dir" --ports-file "$state/ports" ${extra[@]+"${extra[@]}"} \
  >"$state/stdout" 2>"$state/practice.log" </dev/null &
pid=$!

for _ in $(seq 1 300); do
  grep -qx ready "$state/stdout" 2>/dev/null && break
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "start-practice.sh: the service exited before it was ready:" >&2
    cat "$state/practice.log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -qx ready "$state/stdout"; then
  echo "start-practice.sh: the service did not get ready within 30 s; stopping it" >&2
  kill "$pid" 2>/dev/null || true
  exit 1
fi

# shellcheck disable=SC1091
. "$state/ports"
{
  echo "PRACTICE_PID=$pid"
  echo "KNOWLEDGE_PORT=${knowledge_port:-}"
  echo "QUESTIONS_PORT=${questions_port:-}"
  [ -n "${knowledge_port:-}" ] && echo "BRISVANE_KNOWLEDGE_URL=https://localhost:$knowledge_port"
  [ -n "${questions_port:-}" ] && echo "BRISVANE_QUESTIONS_URL=https://localhost:$questions_port"
  echo "SSL_CERT_FILE=$certs/ca-bundle.pem"
} >"$state/practice.env.tmp"
mv "$state/practice.env.tmp" "$state/practice.env"
cat "$state/practice.env"
