#!/usr/bin/env bash
# The knowledge service behind real nginx on loopback, with the configurations shipped in server/deploy/
# (ports and certificate paths substituted): TCP pass-through with the PROXY header, and TLS ended at nginx
# with X-Forwarded-For, each in front of two instances on one PostgreSQL. In each, a guesser and the
# account's owner come through the same nginx from different addresses: the guesser is throttled after as
# many checks as one instance allows, the owner signs in.
# Usage: nginx_proxy.sh BRISVANE_PRACTICE
set -euo pipefail
practice=${1:?usage: nginx_proxy.sh BRISVANE_PRACTICE}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
chmod 711 "$work"  # the throwaway PostgreSQL runs as its own user when we are root
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  [ -n "${database:-}" ] && "$root/tests/server/pg-cluster.sh" stop "$work/pg" || true
  rm -rf "$work"
}
trap cleanup EXIT
"$root/scripts/dev-certs.sh" "$work/certs" >/dev/null
database=$("$root/tests/server/pg-cluster.sh" start "$work/pg")
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
failures=0
check() {  # name, expected, actual
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAILED: $1: expected $2, got $3"; failures=$((failures + 1)); fi
}

# Starts an instance named $1 with further options; its port in $port.
start_service() {
  local name=$1; shift
  "$practice" --cert "$work/certs/server.pem" --key "$work/certs/server-key.pem" --database "$database" \
    --only knowledge --knowledge-port 0 --ports-file "$work/$name.ports" --trusted-proxy 127.0.0.1 "$@" \
    >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
  for _ in $(seq 100); do grep -q ready "$work/$name.out" && break; sleep 0.1; done
  grep -q ready "$work/$name.out" || { cat "$work/$name.log"; exit 1; }
  port=$(sed -n 's/knowledge_port=//p' "$work/$name.ports")
}

# Starts nginx with the shipped file $1 placed at the top level ("main") or inside http {} ("http"), in
# front of the instances on ports $4 and $5.
start_nginx() {
  local file=$1 place=$2 front=$3 first=$4 second=$5 name
  name=$(basename "$file" .conf)
  mkdir -p "$work/$name"
  sed -e "s|127.0.0.1:8443;|127.0.0.1:$first;|" -e "s|# server 10.0.0.12:8443;.*|server 127.0.0.1:$second;|" \
      -e "s|listen 443|listen 127.0.0.1:$front|" \
      -e "s|/etc/brisvane-practice/|$work/certs/|" "$file" >"$work/$name/site.conf"
  local site="include $work/$name/site.conf;"
  {
    echo "load_module /usr/lib/nginx/modules/ngx_stream_module.so;"
    echo "daemon off; pid $work/$name/nginx.pid; user $(id -un);"
    echo "events {}"
    if [ "$place" = main ]; then echo "$site"; echo "http { access_log off; }"
    else echo "http { access_log off; $site }"; fi
  } >"$work/$name/nginx.conf"
  nginx -p "$work/$name" -e "$work/$name/error.log" -c "$work/$name/nginx.conf" &
  pids+=($!)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$front") 2>/dev/null && return; sleep 0.1; done
  cat "$work/$name/error.log"; exit 1
}

# POSTs $3 to $2 through nginx on port $1 from the loopback address $4; the status.
post() {
  curl -sS -o /dev/null -w '%{http_code}' --cacert "$work/certs/ca.pem" --resolve "localhost:$1:127.0.0.1" \
    --interface "$4" -H 'Content-Type: application/json' -d "$3" "https://localhost:$1$2" || true
}

# The guesser (127.0.0.5) and the owner (127.0.0.6) sign in through nginx on port $2 to the account $3.
# One instance checks 6 wrong passwords for a name from one address before its first 429 (5 free, the
# 6th starts the wait): through two instances it must be no more.
guess_then_sign_in() {
  local mode=$1 front=$2 owner=$3 status= checked=0
  check "$mode: register" 201 "$(post "$front" /accounts/register \
    '{"first_name":"A","last_name":"B","username":"'"$owner"'","password":"right-password"}' 127.0.0.7)"
  for _ in $(seq 20); do
    status=$(post "$front" /accounts/login '{"username":"'"$owner"'","password":"wrong-password"}' 127.0.0.5)
    [ "$status" = 401 ] && checked=$((checked + 1))
    [ "$status" = 429 ] && break
  done
  check "$mode: the guesser is throttled" 429 "$status"
  check "$mode: wrong passwords checked before that, as with one instance" 6 "$checked"
  check "$mode: the owner signs in" 200 \
    "$(post "$front" /accounts/login '{"username":"'"$owner"'","password":"right-password"}' 127.0.0.6)"
  check "$mode: the guesser stays throttled" 429 \
    "$(post "$front" /accounts/login '{"username":"'"$owner"'","password":"right-password"}' 127.0.0.5)"
}

start_service pass-through-1; first=$port
start_service pass-through-2; second=$port
front=$(free_port)
start_nginx "$root/server/deploy/nginx-pass-through.conf" main "$front" "$first" "$second"
guess_then_sign_in pass-through "$front" owner-1

start_service tls-termination-1 --listen-plain; first=$port
start_service tls-termination-2 --listen-plain; second=$port
front=$(free_port)
start_nginx "$root/server/deploy/nginx-tls-termination.conf" http "$front" "$first" "$second"
guess_then_sign_in tls-termination "$front" owner-2

[ "$failures" = 0 ] || { tail -n 20 "$work"/*.log; exit 1; }
