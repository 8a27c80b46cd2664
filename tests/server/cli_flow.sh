#!/usr/bin/env bash
# End to end: brisvane-cli runs the app's commands against a real brisvane-practice over HTTPS, trusting the
# test CA through SSL_CERT_FILE only, from sign-up to the progress list.
# Usage: cli_flow.sh BRISVANE_CLI BRISVANE_PRACTICE [SLOW_FSYNC_LIBRARY]
# SLOW_FSYNC_LIBRARY (slow_fsync.cpp) is preloaded into the sign-ins raced against each other.
set -euo pipefail

cli=${1:?usage: cli_flow.sh BRISVANE_CLI BRISVANE_PRACTICE [SLOW_FSYNC_LIBRARY]}
practice=${2:?usage: cli_flow.sh BRISVANE_CLI BRISVANE_PRACTICE [SLOW_FSYNC_LIBRARY]}
slow_fsync=${3:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/practice-cli-XXXXXX")
trap '"$root/scripts/stop-practice.sh" "$work/state"; rm -rf "$work"' EXIT

# PRACTICE_CERTS names a certificate folder the client already trusts (the Windows run's).
"$root/scripts/start-practice.sh" --state "$work/state" --bin "$practice" ${PRACTICE_CERTS:+--certs "$PRACTICE_CERTS"} >/dev/null
set -a
# shellcheck disable=SC1091
. "$work/state/practice.env"
set +a
app='"app_data_dir":"'"$work/app"'"'
failures=0

# expect NAME EXIT_STATUS PATTERN COMMAND [ARGS]: the command's output (stdout and stderr) must match PATTERN.
expect() {
  local name=$1 status=$2 pattern=$3
  shift 3
  local output rc=0
  output=$("$cli" "$@" 2>&1) || rc=$?
  if [ "$rc" != "$status" ] || ! grep -Eq -- "$pattern" <<<"$output"; then
    echo "FAIL $name: exit $rc, output: $output" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

expect "sign-up" 0 '^null$' handle_sign_up \
  '{"first_name":"Ada","last_name":"Lovelace","username":"ada","password":"analytical engine"}'
expect "sign-up with a taken name" 1 '^Post error: Failed to create account error code: 409 Conflict$' handle_sign_up \
  '{"first_name":"Ada","last_name":"Lovelace","username":"ada","password":"analytical engine"}'
expect "status before sign-in" 0 '^false$' check_sign_in_status "{$app}"
expect "sign-in with a wrong password" 1 '^Parse error: Failed to parse response: error decoding response body$' \
  signin "{$app,\"username\":\"ada\",\"password\":\"wrong password\"}"
[ ! -e "$work/app/refresh.txt" ] || { echo "FAIL a failed sign-in stored a token" >&2; failures=$((failures + 1)); }
expect "sign-in" 0 '^null$' signin "{$app,\"username\":\"ada\",\"password\":\"analytical engine\"}"
expect "status after sign-in" 0 '^true$' check_sign_in_status "{$app}"
# TOKEN_FILE_HEADERS: hex prefixes of which each token file must start with one (the protected form).
for file in jwt.txt refresh.txt; do
  [ -n "${TOKEN_FILE_HEADERS:-}" ] || break
  head=$(od -An -tx1 -N20 "$work/app/$file" | tr -d ' \n')
  matched=0
  for prefix in $TOKEN_FILE_HEADERS; do [[ $head == "$prefix"* ]] && matched=1; done
  if [ "$matched" = 1 ]; then echo "ok   $file holds the protected form"; else
    echo "FAIL $file starts with $head, not a protected form" >&2; failures=$((failures + 1)); fi
done
expect "account details" 0 '^\{"first_name":"Ada","last_name":"Lovelace","username":"ada"\}$' \
  get_account_details "{$app}"
expect "topics" 0 '^\[.*"Linear equations".*\]$' handle_fetch_topics "{$app}"
expect "question" 0 '^\{"question":"Solve for x: .*","answer":"-?[0-9]+"\}$' \
  handle_generate_question "{$app,\"topic\":\"Linear equations\"}"
expect "unknown topic" 1 '^error decoding response body$' handle_generate_question "{$app,\"topic\":\"Astrology\"}"
expect "report" 0 '^null$' handle_update_progression "{$app,\"skill\":\"Linear equations\",\"correct\":true}"
expect "report for a name with / ? and a space" 0 '^null$' \
  handle_update_progression "{$app,\"skill\":\"Ratios/Rates? now\",\"correct\":false}"
# The posterior after one answer from the defaults: 1/3 after a correct one, 1/73 after an incorrect one.
expect "progress" 0 '^\[\{"skill_name":"Linear equations","progression":0\.333333333333333[0-9]*\},\{"skill_name":"Ratios/Rates\? now","progression":0\.01369863013698[0-9]*\}\]$' \
  handle_fetch_progression "{$app}"
expect "sign-out" 0 '^null$' handle_sign_out "{$app}"
expect "status after sign-out" 0 '^false$' check_sign_in_status "{$app}"

# The arguments on standard input (`-`), so that the password is not in the process list.
expect "sign-in from standard input" 0 '^null$' signin - \
  <<<"{$app,\"username\":\"ada\",\"password\":\"analytical engine\"}"
expect "status after that sign-in" 0 '^true$' check_sign_in_status "{$app}"

# Two brisvane-cli sign-ins at once, as two users, into one directory, again and again: the pair
# must always be one user's. The access token's user (account details) must be the user that the
# refresh token renews to (the status check stores a fresh access token from it).
expect "second sign-up" 0 '^null$' handle_sign_up \
  '{"first_name":"Charles","last_name":"Babbage","username":"charles","password":"difference engine"}'
race_rounds=${RACE_ROUNDS:-30}
race='"app_data_dir":"'"$work/race"'"'
mixed=0
user_of() { "$cli" get_account_details "{$race}" 2>&1 | sed -n 's/.*"username":"\([a-z]*\)".*/\1/p'; }
for ((round = 1; round <= race_rounds; round++)); do
  rm -rf "$work/race"
  LD_PRELOAD=$slow_fsync "$cli" signin - <<<"{$race,\"username\":\"ada\",\"password\":\"analytical engine\"}" >/dev/null 2>&1 &
  first=$!
  LD_PRELOAD=$slow_fsync "$cli" signin - <<<"{$race,\"username\":\"charles\",\"password\":\"difference engine\"}" >/dev/null 2>&1 &
  second=$!
  wait "$first" && wait "$second" || { echo "FAIL race round $round: a sign-in failed" >&2; failures=$((failures + 1)); break; }
  access_user=$(user_of)
  "$cli" check_sign_in_status "{$race}" >/dev/null 2>&1
  refresh_user=$(user_of)
  if [ -z "$access_user" ] || [ "$access_user" != "$refresh_user" ]; then
    mixed=$((mixed + 1))
    echo "round $round: access token of '$access_user' beside a refresh token of '$refresh_user'" >&2
  fi
done
if [ "$mixed" -eq 0 ]; then echo "ok   $race_rounds rounds of two sign-ins at once, each left one user's pair"; else
  echo "FAIL $mixed of $race_rounds rounds of two sign-ins at once left a mixed pair" >&2; failures=$((failures + 1)); fi

expect "sign-out of the race" 0 '^null$' handle_sign_out "{$race}"

[ "$failures" -eq 0 ] || { echo "$failures step(s) failed; service log:" >&2; cat "$work/state/practice.log" >&2; exit 1; }
