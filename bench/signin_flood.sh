#!/usr/bin/env bash
# Sign-in flood: how long one user's token exchange (POST /accounts/validate, a fresh TLS connection each, as
# the app makes them) takes while a few accounts sign in with the right password on many connections at once.
# Prints the exchange's median over ROUNDS quiet, then under the flood, and what the flood's sign-ins got.
#
# Usage: bench/signin_flood.sh [BIN_DIR] [CONNECTIONS] [ROUNDS]   (BIN_DIR, default build/bin, holds brisvane-practice and
#        practice-loadgen; default 16 connections, 40 rounds)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/bin}
connections=${2:-16}
rounds=${3:-40}
# shellcheck source=../scripts/lib/throwaway-practice.sh
. "$root/scripts/lib/throwaway-practice.sh"
start_throwaway_practice flood "$bin"
K=$BRISVANE_KNOWLEDGE_URL
k() { curl -sS --cacert "$cacert" -H 'Content-Type: application/json' "$@"; }
for name in ada flood0 flood1 flood2; do
  k -X POST "$K/accounts/register" \
    -d "{\"first_name\":\"F\",\"last_name\":\"L\",\"username\":\"$name\",\"password\":\"flood-password\"}" >/dev/null
done
refresh=$(k -X POST "$K/accounts/login" -d '{"username":"ada","password":"flood-password"}')

median_ms() {
  for _ in $(seq "$rounds"); do
    k -o /dev/null -w '%{time_total}\n' -X POST "$K/accounts/validate" -d "{\"token\":\"$refresh\"}"
  done | sort -n | awk '{ t[NR] = $1 } END { printf "%.1f", t[int((NR + 1) / 2)] * 1000 }'
}

echo "validate median, quiet: $(median_ms) ms"
for name in flood0 flood1 flood2; do
  echo "200 POST $K/accounts/login {\"username\":\"$name\",\"password\":\"flood-password\"}"
done >"$work/flood.mix"
"$bin/practice-loadgen" --mix "$work/flood.mix" --cacert "$cacert" --concurrency "$connections" --seconds 3600 \
  --keep-alive 1 >"$work/flood.out" 2>"$work/flood.err" &
background=$!
sleep 3
echo "validate median, $connections connections signing in: $(median_ms) ms"
kill "$background" 2>/dev/null || true
wait "$background" 2>/dev/null || true
background=""
grep -c 'status 503' "$work/flood.err" | sed 's/^/  flood sign-ins answered 503: /' || true
grep -c 'accounts/login 200 ' "$state/practice.log" | sed 's/^/  flood sign-ins answered 200: /' || true
