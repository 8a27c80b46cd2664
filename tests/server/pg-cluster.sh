#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster for the service tests.
#   pg-cluster.sh start DIR   initdb in DIR, start on a free loopback port, print the connection URL
#   pg-cluster.sh stop DIR    stop it (DIR is left for the caller to remove)
#   pg-cluster.sh resume DIR  start a stopped cluster again on its port (a database restart under clients)
# initdb and postgres refuse to run as root, so as root they run as the postgres user, who must own DIR.
# The tests run without fsync; PG_CLUSTER_FSYNC=on keeps PostgreSQL's durable default (the capacity bench).
set -euo pipefail

bindir=/usr/lib/postgresql/15/bin
command=${1:?usage: pg-cluster.sh start|stop DIR}
dir=${2:?usage: pg-cluster.sh start|stop DIR}

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$command" in
  start)
    mkdir -p "$dir"
    echo "-c fsync=${PG_CLUSTER_FSYNC:-off}" >"$dir/options"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
    as_owner "$bindir/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    # PostgreSQL cannot pick its own port, so try random high ports until one is free.
    for _ in $(seq 1 20); do
      port=$((20000 + RANDOM % 40000))
      if as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
          -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=200 $(cat "$dir/options")" \
          start >/dev/null 2>&1; then
        echo "$port" >"$dir/port"
        echo "postgresql://postgres@127.0.0.1:$port/postgres"
        exit 0
      fi
    done
    echo "pg-cluster.sh: PostgreSQL did not start; see $dir/server.log" >&2
    cat "$dir/server.log" >&2 || true
    exit 1
    ;;
  resume)
    port=$(cat "$dir/port")
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
      -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=200 $(cat "$dir/options")" start >/dev/null
    ;;
  stop)
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    ;;
  *)
    echo "pg-cluster.sh: unknown command $command" >&2
    exit 2
    ;;
esac
