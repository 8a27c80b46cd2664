#!/usr/bin/env bash
# Answer reports per second through one brisvane-practice instance on PostgreSQL, beside what PostgreSQL itself
# does with the same transaction (pgbench running report_transaction.pgbench): how much the service adds on top
# of its store. Both sides run at the same concurrency, one student per place in flight, over TCP loopback to a
# throwaway cluster with PostgreSQL's durable defaults (fsync and synchronous_commit on, as the service's
# connections use them). The service's side is PATCH /students/skills/fractions/performance over kept-alive
# HTTPS connections. Then the CPU each kind of request costs the service and the database, for capacity sums.
#
# Usage: bench/report_capacity.sh [BUILD_DIR]   (default: build; needs brisvane-practice and practice-loadgen)
# Environment: CONCURRENCY (default 16: the service's store connections and the threads that wait on them; more
# requests in flight only queue for those, so 16 saturates one instance), SECONDS_EACH
# (default 8 per side and round), ROUNDS (default 5), FSYNC (default on; off takes the disk out of the sum).
# The machine may be shared: the sides take turns, each round in the other order, and medians are compared.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/bin
concurrency=${CONCURRENCY:-16}
seconds=${SECONDS_EACH:-8}
rounds=${ROUNDS:-5}
pg_bin=/usr/lib/postgresql/15/bin
source "$root/bench/lib/stats.sh"
for tool in brisvane-practice practice-loadgen; do
  [ -x "$bin/$tool" ] || { echo "report_capacity.sh: $bin/$tool is missing; build it first" >&2; exit 1; }
done
[ -x "$pg_bin/pgbench" ] || { echo "report_capacity.sh: pgbench is not installed (scripts/install-deps.sh)" >&2; exit 1; }

# The transaction pgbench runs must stay the one the store makes: each of its statements, placeholders aside,
# must be in the store's source.
python3 - "$root/bench/report_transaction.pgbench" "$root/server/store/postgres_store.cpp" <<'CHECK'
import re, sys
script, source = (open(path).read() for path in sys.argv[1:3])
columns = re.search(r'parameters_columns = "([^"]*)"', source).group(1)
source = source.replace('+ parameters_columns', '+ "' + columns + '"')
# Adjacent string literals, and those joined with + inside std::string(...), read as one.
strings = re.sub(r'"\s*(?:\)\s*)?\+?\s*(?:std::string\(\s*)?"', '', source)
normal = lambda sql: ' '.join(re.sub(r'\$\d+|:\w+', '?', sql).split())
known = normal(' '.join(re.findall(r'"((?:[^"\\]|\\.)*)"', strings)))
missing = [line for line in script.splitlines() if line and not line.startswith(('--', '\\'))
           and normal(line.replace('\\gset', '').rstrip(';')) not in known]
for line in missing:
    print('report_capacity.sh: not a statement the store makes any more:', line, file=sys.stderr)
sys.exit(1 if missing else 0)
CHECK

work=$(mktemp -d "${TMPDIR:-/tmp}/report-capacity-XXXXXX")
chmod 711 "$work"  # the throwaway PostgreSQL runs as its own user when we are root
practice_pid="" cluster=""
cleanup() {
  [ -n "$practice_pid" ] && kill "$practice_pid" 2>/dev/null && wait "$practice_pid" 2>/dev/null || true
  [ -n "$cluster" ] && "$root/tests/server/pg-cluster.sh" stop "$work/pg" || true
  rm -rf "$work"
}
trap cleanup EXIT

admin_url=$(PG_CLUSTER_FSYNC=${FSYNC:-on} "$root/tests/server/pg-cluster.sh" start "$work/pg")
cluster=1
port=$(cat "$work/pg/port")
"$pg_bin/psql" -q "$admin_url" -c "CREATE DATABASE capacity"
database=${admin_url%/*}/capacity
"$root/scripts/dev-certs.sh" "$work/certs" >/dev/null
"$bin/brisvane-practice" --cert "$work/certs/server.pem" --key "$work/certs/server-key.pem" --database "$database" \
  --knowledge-port 0 --questions-port 0 --ports-file "$work/ports" >"$work/practice.out" 2>"$work/practice.log" &
practice_pid=$!
for _ in $(seq 100); do grep -q ready "$work/practice.out" && break; sleep 0.1; done
grep -q ready "$work/practice.out" || { cat "$work/practice.log" >&2; exit 1; }
url=https://localhost:$(sed -n 's/knowledge_port=//p' "$work/ports")
questions=https://localhost:$(sed -n 's/questions_port=//p' "$work/ports")
k() { curl -sS --cacert "$work/certs/ca.pem" -H 'Content-Type: application/json' "$@"; }

# One student per place in flight: their tokens for the service, their account ids for pgbench.
: >"$work/tokens"
ids=()
for i in $(seq 1 "$concurrency"); do
  k -X POST "$url/accounts/register" \
    -d "{\"first_name\":\"S\",\"last_name\":\"$i\",\"username\":\"student$i\",\"password\":\"capacity-password\"}"
  refresh=$(k -X POST "$url/accounts/login" -d "{\"username\":\"student$i\",\"password\":\"capacity-password\"}")
  validated=$(k -X POST "$url/accounts/validate" -d "{\"token\":\"$refresh\"}")
  sed -n 's/.*"jwt_token":"\([^"]*\)".*/\1/p' <<<"$validated" >>"$work/tokens"
  ids+=("$(sed -n 's/.*"user_id":"\{0,1\}\([0-9]*\).*/\1/p' <<<"$validated")")
done
[ "$(grep -c . "$work/tokens")" -eq "$concurrency" ] || { echo "report_capacity.sh: sign-in failed" >&2; exit 1; }
base=$((ids[0] - 1))
[ "${ids[-1]}" -eq $((base + concurrency)) ] || { echo "report_capacity.sh: account ids not consecutive" >&2; exit 1; }

report=$url/students/skills/fractions/performance
printf '200 PATCH %s {"correct":true}\n200 PATCH %s {"correct":false}\n' "$report" "$report" >"$work/report.mix"
service() {  # seconds
  "$bin/practice-loadgen" --mix "$work/report.mix" --bearers "$work/tokens" --cacert "$work/certs/ca.pem" \
    --concurrency "$concurrency" --seconds "$1" --keep-alive 1
}
store() {  # seconds; prints pgbench's own figure as a line like the load generator's
  "$pg_bin/pgbench" -n -M extended -c "$concurrency" -j 1 -T "$1" -h 127.0.0.1 -p "$port" -U postgres \
    -f "$root/bench/report_transaction.pgbench" -D skill=fractions -D "at=$(date +%s)" -D prior=0.3 \
    -D "base=$base" capacity 2>&1 |
    awk '/^number of transactions actually processed/ { done = $6 } /^number of failed/ { failed = $5 }
         /^tps = .*without initial/ { tps = $3 }
         END { printf "requests=%s failed=%s rps=%.1f\n", done, failed == "" ? 0 : failed, tps; if (tps == "") exit 1 }'
}
rps() { sed -n 's/.*rps=\([0-9.]*\).*/\1/p' <<<"$1"; }

# CPU seconds used so far by the service, and by the cluster (its live processes and those it has reaped).
cpu_service() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$practice_pid/stat"; }
cpu_store() {
  local postmaster
  postmaster=$(head -1 "$work/pg/data/postmaster.pid")
  { cat "/proc/$postmaster/stat"; for child in $(ps -o pid= --ppid "$postmaster"); do
      cat "/proc/$child/stat" 2>/dev/null || true; done; } |
    awk -v hz="$(getconf CLK_TCK)" -v pm="$postmaster" \
      '{ pid = $1; sub(/^.*\) /, ""); t += $12 + $13; if (pid == pm) t += $14 + $15 } END { print t / hz }'
}
# ... and by the load generators and pgbench: this shell's children, once waited for.
cpu_clients() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($14 + $15) / hz }' "/proc/$$/stat"; }
cpu_now() { echo "$(cpu_service) $(cpu_store) $(cpu_clients)"; }
# The CPU milliseconds per request each part took since `cpu_now` gave BEFORE: "service S database D client C".
cpu_per_request() {  # requests, before...
  local n=$1
  shift
  awk -v n="$n" -v before="$*" -v after="$(cpu_now)" 'BEGIN { split(before, b, " "); split(after, a, " ")
    printf "service %.2f database %.2f client %.2f\n", 1000 * (a[1] - b[1]) / n, 1000 * (a[2] - b[2]) / n,
           1000 * (a[3] - b[3]) / n }'
}
requests() { sed -n 's/.*requests=\([0-9]*\).*/\1/p' <<<"$1"; }

echo "answer reports, $concurrency in flight (one student each), $rounds rounds of $seconds s a side," \
  "fsync ${FSYNC:-on}, $(nproc) cores"
echo "$(machine_load)"
# Warm-up (every student's skill row exists, connections are open), and a check that each side stores one
# answer per request it counts.
answers() { "$pg_bin/psql" -qtA "$database" -c "SELECT count(*) FROM answers"; }
for side in service store; do
  before=$(answers)
  line=$("$side" 2)
  stored=$(($(answers) - before))
  counted=$(requests "$line")
  [ "$stored" -eq "$counted" ] && [[ $line != *failed=[1-9]* ]] ||
    { echo "report_capacity.sh: $side counted $counted reports and stored $stored ($line)" >&2; exit 1; }
done
: >"$work/service.rps"
: >"$work/store.rps"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order="service store"; else order="store service"; fi
  for side in $order; do
    before=$(cpu_now)
    line=$("$side" "$seconds")
    rps "$line" >>"$work/$side.rps"
    read -r _ s _ d _ c < <(cpu_per_request "$(requests "$line")" "$before")
    echo "$d" >>"$work/$side.database"
    printf 'round %d %-8s %s  CPU ms per request: service %s database %s client %s\n' "$round" "$side" "$line" \
      "$s" "$d" "$c"
  done
done
read -r service_min service_median service_max < <(spread <"$work/service.rps")
read -r store_min store_median store_max < <(spread <"$work/store.rps")
printf '%-40s min %8.1f  median %8.1f  max %8.1f req/s\n' \
  "brisvane-practice (HTTPS, kept alive)" "$service_min" "$service_median" "$service_max" \
  "pgbench (the same transaction)" "$store_min" "$store_median" "$store_max"
awk -v a="$service_median" -v b="$store_median" \
  'BEGIN { printf "ratio of medians service / pgbench: %.2f (target >= 0.70)\n", a / b }'
# The same transaction costs the database the same on both sides; a gap here means the shapes differ.
echo "database CPU per report, medians: service's $(median <"$work/service.database") ms," \
  "pgbench's $(median <"$work/store.database") ms"

# What each kind of request costs in CPU: the service's process, the database's and the load generator's,
# over a fixed count.
costs() {  # label, requests, load generator options...
  local label=$1 count=$2 before line
  shift 2
  before=$(cpu_now)
  line=$("$bin/practice-loadgen" --cacert "$work/certs/ca.pem" --requests "$count" "$@" 2>/dev/null) || true
  printf '%-48s %s ms  (%s req/s, %s failed)\n' "$label" "$(cpu_per_request "$count" "$before")" "$(rps "$line")" \
    "$(sed -n 's/.*failed=\([0-9]*\).*/\1/p' <<<"$line")"
}
echo "CPU per request:"
costs "report, kept-alive connection" 4000 --mix "$work/report.mix" --bearers "$work/tokens" \
  --concurrency "$concurrency" --keep-alive 1
costs "report, new TLS connection each" 2000 --mix "$work/report.mix" --bearers "$work/tokens" \
  --concurrency "$concurrency"
topic=$(k -H "Authorization: Bearer $(head -1 "$work/tokens")" "$questions/modules" | sed 's/^\["\([^"]*\)".*/\1/')
costs "question, new TLS connection each" 2000 --url "$questions/generate/$topic/" --bearers "$work/tokens" \
  --concurrency "$concurrency"
# Sign-ins rotate over the students, so the two in flight are never for one name.
for i in $(seq 1 "$concurrency"); do
  printf '200 POST %s/accounts/login {"username":"student%d","password":"capacity-password"}\n' "$url" "$i"
done >"$work/login.mix"
costs "sign-in (password hash), kept-alive connection" 40 --mix "$work/login.mix" --concurrency 2 --keep-alive 1
echo "$(machine_load)"
