#!/usr/bin/env bash
# The knowledge service behind real nginx on loopback, with the configurations shipped in server/deploy/
# (ports and certificate paths substituted): TCP pass-through with the PROXY header, and TLS ended at nginx
# with X-Forwarded-For, each in front of two instances on one PostgreSQL. In each:
# - a guesser and the account's owner come through the same nginx from different addresses: the guesser is
#   throttled after as many checks as one instance allows, the owner signs in;
# - students on many threads (report_load.py) report steadily, spread over both instances, while each instance
#   in turn is stopped with SIGTERM and started again: no request fails, and the answer log holds exactly the
#   reports acknowledged, each under its own student.
# With TLS ended at nginx, the same while PostgreSQL restarts: 503 with Retry-After while it is away, no other
# error, and again nothing acknowledged lost.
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

# Starts the instance $1 with further options (the first time), or starts it again after a stop on the same
# ports; waits for its /readyz. Its public port in $port.
start_service() {
  local name=$1; shift
  if [ ! -f "$work/$name.port" ]; then
    free_port >"$work/$name.port"; free_port >"$work/$name.admin"; : >"$work/$name.options"
    [ $# = 0 ] || printf '%s\n' "$@" >"$work/$name.options"
  fi
  port=$(cat "$work/$name.port")
  local admin options
  admin=$(cat "$work/$name.admin")
  mapfile -t options <"$work/$name.options"
  "$practice" --cert "$work/certs/server.pem" --key "$work/certs/server-key.pem" --database "$database" \
    --only knowledge --knowledge-port "$port" --admin-listen "127.0.0.1:$admin" --trusted-proxy 127.0.0.1 \
    "${options[@]}" >>"$work/$name.out" 2>>"$work/$name.log" &
  echo $! >"$work/$name.pid"
  pids+=($!)
  for _ in $(seq 200); do
    [ "$(curl -s "http://127.0.0.1:$admin/readyz" || true)" = ready ] && return
    sleep 0.05
  done
  cat "$work/$name.log"; exit 1
}

# A rolling restart's step for the instance $1: SIGTERM, its exit awaited (status 0), started again and ready;
# then nginx's fail_timeout (3 s in the shipped files) passes before the caller stops the next one.
restart_service() {
  local pid status=0 signalled=$EPOCHREALTIME
  pid=$(cat "$work/$1.pid")
  kill -TERM "$pid"
  wait "$pid" || status=$?
  check "$1 stops with status 0" 0 "$status"
  echo "$1 stopped in $(python3 -c "print(f'{$EPOCHREALTIME - $signalled:.1f}')") s"
  start_service "$1"
  sleep 3.5
}

# Starts nginx with the shipped file $1 placed at the top level ("main") or inside http {} ("http"), in
# front of the instances on ports $4 and $5.
start_nginx() {
  local file=$1 place=$2 front=$3 first=$4 second=$5 name
  name=$(basename "$file" .conf)
  mkdir -p "$work/$name"
  sed -e "s|server 127.0.0.1:8443 |server 127.0.0.1:$first |" \
      -e "s|# server 10.0.0.12:8443 \([^;]*\);.*|server 127.0.0.1:$second \1;|" \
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
  # The guesser tries the right password as the owner signs in, both at once: its first wait is only 1 s, which
  # the owner's password hash alone can outlast on a busy machine.
  post "$front" /accounts/login '{"username":"'"$owner"'","password":"right-password"}' 127.0.0.5 \
    >"$work/guesser.status" &
  local guesser=$!
  check "$mode: the owner signs in" 200 \
    "$(post "$front" /accounts/login '{"username":"'"$owner"'","password":"right-password"}' 127.0.0.6)"
  wait "$guesser"
  check "$mode: the guesser stays throttled" 429 "$(cat "$work/guesser.status")"
}

# Reports from the 16 students on threads of their own through nginx on port $2 while "$3" runs ("$4" says what
# it does); then every answer must be one of $5 and the answer log hold exactly the reports acknowledged.
under_load() {
  local name=$1 front=$2 action=$3 what=$4 allowed=$5 load
  rm -f "$work/stop"
  python3 "$root/tests/server/report_load.py" run "$front" "$work/certs/ca.pem" "$work/students.json" \
    "$work/stop" "$work/$name.json" "$name" &
  load=$!
  pids+=($load)
  sleep 1
  $action
  sleep 1
  touch "$work/stop"
  wait "$load"
  psql "$database" -qAt -F ' ' -c "SELECT u.username, a.skill_name FROM answers a JOIN accounts u
    ON u.id = a.account_id WHERE a.skill_name LIKE '$name-%'" >"$work/$name.logged"
  check "$name: $what: answers all $allowed, the answer log as acknowledged" same \
    "$(python3 "$root/tests/server/report_load.py" compare "$work/$name.json" "$work/$name.logged" "$allowed")"
}

# Both instances of $1 got reports: their access logs say so.
both_served() {
  for instance in 1 2; do
    check "$1: reports reached instance $instance" yes \
      "$(grep -q ' PATCH /students' "$work/$1-$instance.log" && echo yes || echo no)"
  done
}
roll_both() { restart_service "$mode-1"; restart_service "$mode-2"; }
restart_database() {
  "$root/tests/server/pg-cluster.sh" stop "$work/pg"
  sleep 2
  "$root/tests/server/pg-cluster.sh" resume "$work/pg"
}

mode=pass-through
start_service pass-through-1; first=$port
start_service pass-through-2; second=$port
front=$(free_port)
start_nginx "$root/server/deploy/nginx-pass-through.conf" main "$front" "$first" "$second"
guess_then_sign_in pass-through "$front" owner-1
python3 "$root/tests/server/report_load.py" setup "$front" "$work/certs/ca.pem" "$work/students.json" 16
under_load pass-through "$front" roll_both "a rolling restart" 200
both_served pass-through

mode=tls-termination
start_service tls-termination-1 --listen-plain; first=$port
start_service tls-termination-2 --listen-plain; second=$port
front=$(free_port)
start_nginx "$root/server/deploy/nginx-tls-termination.conf" http "$front" "$first" "$second"
guess_then_sign_in tls-termination "$front" owner-2
under_load tls-termination "$front" roll_both "a rolling restart" 200
both_served tls-termination
under_load database-restart "$front" restart_database "a PostgreSQL restart" "200 503"
check "database-restart: some reports were answered 503 while it was away" yes "$(grep -q '"503"' \
  "$work/database-restart.json" && echo yes || echo no)"

[ "$failures" = 0 ] || { tail -n 20 "$work"/*.log; exit 1; }
