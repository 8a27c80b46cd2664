#!/usr/bin/env bash
# Fresh-connection HTTPS throughput of brisvane-practice's GET /modules (with a valid bearer token) beside
# nginx serving the same JSON as a static file over TLS with the same certificate, in one run.
# Every request opens a new TCP and TLS connection, as the desktop client does.
#
# Usage: bench/server_bench.sh [BUILD_DIR]   (default: build; needs brisvane-practice and practice-loadgen)
# Environment: REQUESTS (default 2000 per target and round), CONCURRENCY (default 16), ROUNDS (default 5).
# The machine may be shared: the two sides take turns, each round in the other order; each side's spread (min,
# median, max) is printed beside the ratio of the medians.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib/stats.sh"
build=${1:-$root/build}
bin=$build/bin
requests=${REQUESTS:-2000}
concurrency=${CONCURRENCY:-16}
rounds=${ROUNDS:-5}
for tool in brisvane-practice practice-loadgen; do
  [ -x "$bin/$tool" ] || { echo "server_bench.sh: $bin/$tool is missing; build it first" >&2; exit 1; }
done
command -v nginx >/dev/null || { echo "server_bench.sh: nginx is not installed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/server-bench-XXXXXX")
nginx_pid="" state=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "$state" ] && "$root/scripts/stop-practice.sh" "$state" || true
  rm -rf "$work"
}
trap cleanup EXIT

certs=$work/certs
"$root/scripts/dev-certs.sh" "$certs"

# The practice service on free ports, with its own throwaway data directory.
state=$work/practice
"$root/scripts/start-practice.sh" --state "$state" --certs "$certs" --bin "$bin/brisvane-practice" >/dev/null
# shellcheck disable=SC1091
. "$state/practice.env"
k() { curl -sS --cacert "$certs/ca.pem" "$@"; }
k -X POST "$BRISVANE_KNOWLEDGE_URL/accounts/register" -H 'Content-Type: application/json' \
  -d '{"first_name":"Bench","last_name":"Mark","username":"bench","password":"bench-password"}' >/dev/null
refresh=$(k -X POST "$BRISVANE_KNOWLEDGE_URL/accounts/login" -H 'Content-Type: application/json' \
  -d '{"username":"bench","password":"bench-password"}')
token=$(k -X POST "$BRISVANE_KNOWLEDGE_URL/accounts/validate" -H 'Content-Type: application/json' \
  -d "{\"token\":\"$refresh\"}" | sed -n 's/.*"jwt_token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "server_bench.sh: could not sign in to the practice service" >&2; exit 1; }
k -H "Authorization: Bearer $token" "$BRISVANE_QUESTIONS_URL/modules" >"$work/modules.json"

# nginx as a throwaway instance: its own prefix, config and temp paths, the same certificate, the same body.
mkdir -p "$work/nginx/www" "$work/nginx/tmp"
# Started as root, nginx serves from unprivileged workers: they must be able to reach the file.
chmod 711 "$work"
chmod 755 "$work/nginx" "$work/nginx/www"
cp "$work/modules.json" "$work/nginx/www/modules"
start_nginx() {
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$1 ssl;
    ssl_certificate $certs/server.pem;
    ssl_certificate_key $certs/server-key.pem;
    ssl_session_tickets off;
    root $work/nginx/www;
    default_type application/json;
    location = /modules { }
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>"$work/nginx/start.log" &
  nginx_pid=$!
}
# nginx cannot pick a free port itself: try random high ones until it stays up and answers.
nginx_port=""
for _ in $(seq 1 20); do
  port=$((20000 + RANDOM % 40000))
  start_nginx "$port"
  for _ in $(seq 1 50); do
    curl -sf -o /dev/null --cacert "$certs/ca.pem" "https://localhost:$port/modules" && { nginx_port=$port; break; }
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$nginx_port" ] && break
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
done
[ -n "$nginx_port" ] || { echo "server_bench.sh: nginx did not start" >&2; cat "$work/nginx/start.log" >&2; exit 1; }

run() {  # url [bearer] [requests]
  local args=(--url "$1" --cacert "$certs/ca.pem" --concurrency "$concurrency")
  [ -n "${2:-}" ] && args+=(--bearer "$2")
  "$bin/practice-loadgen" "${args[@]}" --requests "${3:-$requests}"
}
rps() { sed -n 's/.*rps=\([0-9.]*\).*/\1/p' <<<"$1"; }
echo "GET /modules, a new TLS connection per request, $requests requests, $concurrency in flight, $(nproc) cores," \
  "$rounds rounds (sides alternate which goes first)"
run "$BRISVANE_QUESTIONS_URL/modules" "$token" 200 >/dev/null  # warm-up
run "https://localhost:$nginx_port/modules" "" 200 >/dev/null
: >"$work/practice.rps"
: >"$work/nginx.rps"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order="practice nginx"; else order="nginx practice"; fi
  for side in $order; do
    if [ "$side" = practice ]; then line=$(run "$BRISVANE_QUESTIONS_URL/modules" "$token")
    else line=$(run "https://localhost:$nginx_port/modules"); fi
    rps "$line" >>"$work/$side.rps"
    printf 'round %d %-18s %s\n' "$round" "$side" "$line"
  done
done
compare_sides req/s higher - brisvane-practice "$work/practice.rps" "nginx (static file)" "$work/nginx.rps"
