#!/usr/bin/env bash
# Soak of brisvane-practice: a mix of every endpoint for SECONDS from two load generators at once (fresh TLS
# connections on one, kept-alive ones on the other), its resident memory sampled each second. Fails on any
# request that does not get its expected status, and when memory keeps growing: the median sample of the
# second half may exceed the first half's by at most 16 MiB. Medians and that margin, because each sign-in
# hashes with 19 MiB for a moment, so a sample swings by tens of MiB with how many hashes overlap it (a
# 100 s run here: samples from 34 to 94 MiB, halves' medians 57.6 and 63.0 MiB). A request that leaked even
# 4 KiB would still cross the margin within the run's few thousand requests.
#
# Usage: tests/server/soak.sh BIN_DIR [SECONDS]   (BIN_DIR holds brisvane-practice and practice-loadgen)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$1
seconds=${2:-${SOAK_SECONDS:-45}}
# shellcheck source=../../scripts/lib/throwaway-practice.sh
. "$root/scripts/lib/throwaway-practice.sh"
start_throwaway_practice soak "$bin"
k() { curl -sS --cacert "$cacert" "$@"; }
# "soak" holds the refresh token the mix exchanges; "soak-signin" signs in over and over (an account keeps only
# its newest ten refresh tokens, so the exchanged one must belong to an account that does not).
for name in soak soak-signin; do
  k -X POST "$BRISVANE_KNOWLEDGE_URL/accounts/register" -H 'Content-Type: application/json' \
    -d "{\"first_name\":\"Soak\",\"last_name\":\"Test\",\"username\":\"$name\",\"password\":\"soak-password\"}" >/dev/null
done
refresh=$(k -X POST "$BRISVANE_KNOWLEDGE_URL/accounts/login" -H 'Content-Type: application/json' \
  -d '{"username":"soak","password":"soak-password"}')
token=$(k -X POST "$BRISVANE_KNOWLEDGE_URL/accounts/validate" -H 'Content-Type: application/json' \
  -d "{\"token\":\"$refresh\"}" | sed -n 's/.*"jwt_token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "soak.sh: could not sign in" >&2; exit 1; }

K=$BRISVANE_KNOWLEDGE_URL Q=$BRISVANE_QUESTIONS_URL
cat >"$work/fresh.mix" <<MIX
200 GET $Q/modules
200 GET $Q/generate/Linear%20equations/
404 GET $Q/generate/Astrology/
200 GET $K/accounts/fetch
200 POST $K/accounts/validate {"token":"$refresh"}
MIX
cat >"$work/kept.mix" <<MIX
200 GET $K/students/skills/
200 PATCH $K/students/skills/Fractions/performance {"correct":true}
200 PATCH $K/students/skills/Fractions/performance {"correct":false}
400 POST $K/accounts/register {"first_name":"A","last_name":"B","username":"dup","password":"pw-12345678","username":"dup2"}
401 POST $K/accounts/validate {"token":"not-a-token"}
405 GET $K/accounts/login
200 GET $Q/modules
200 POST $K/accounts/login {"username":"soak-signin","password":"soak-password"}
MIX

rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$PRACTICE_PID/status"; }
( while true; do rss >>"$work/rss"; sleep 1; done ) &
background=$!
"$bin/practice-loadgen" --mix "$work/fresh.mix" --cacert "$cacert" --bearer "$token" --concurrency 8 \
  --seconds "$seconds" >"$work/fresh.out" 2>&1 &
fresh=$!
status=0
"$bin/practice-loadgen" --mix "$work/kept.mix" --cacert "$cacert" --bearer "$token" --concurrency 4 \
  --seconds "$seconds" --keep-alive 1 >"$work/kept.out" 2>&1 || status=1
wait "$fresh" || status=1
kill "$background" 2>/dev/null || true
background=""
echo "fresh connections: $(tail -n 1 "$work/fresh.out")"
echo "kept-alive:        $(tail -n 1 "$work/kept.out")"
[ $status -eq 0 ] || { echo "soak.sh: requests failed" >&2; head -n 20 "$work/fresh.out" "$work/kept.out" >&2; }

mapfile -t samples <"$work/rss"
half=$(( ${#samples[@]} / 2 ))
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
first=$(printf '%s\n' "${samples[@]:0:half}" | median)
second=$(printf '%s\n' "${samples[@]:half}" | median)
peak=$(printf '%s\n' "${samples[@]}" | sort -n | tail -n 1)
echo "resident memory over ${#samples[@]} s: median $first KiB in the first half, $second KiB in the second, peak $peak KiB"
if [ "$second" -gt $((first + 16384)) ]; then
  echo "soak.sh: memory grew by $((second - first)) KiB" >&2
  status=1
fi
exit $status
