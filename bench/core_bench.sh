#!/usr/bin/env bash
# The core's speed figures, each beside curl doing the same work against the same loopback HTTPS
# peer in the same run. The two sides alternate run by run (which goes first swaps each round), so
# a noisy machine slows both alike; each side's spread (min, median, max) is printed, and the ratio
# of the medians is held to the target.
#  1. brisvane-cli handle_fetch_topics with an unexpired token, whole process, against curl making
#     the same request (target: at most 1.0 x curl);
#  2. 64 handle_fetch_topics calls started at once in one core against a peer that holds every
#     answer 200 ms, against curl --parallel --parallel-max 64 making the same 64 requests
#     (target: at most 1.05 x curl's transfers).
# Usage: bench/core_bench.sh [BUILD_DIR]   (default: build; needs brisvane-cli, core_bench_peer
# and core_bench_burst built there). BENCH_RUNS (default 41) and BENCH_BURST_ROUNDS (default 15)
# set the number of rounds.
set -euo pipefail
source "$(dirname "$0")/lib/stats.sh"

build_dir=${1:-build}
bin="$build_dir/bin"
for program in brisvane-cli core_bench_peer core_bench_burst; do
  [[ -x "$bin/$program" ]] || { echo "missing $bin/$program: build it first" >&2; exit 2; }
done
runs=${BENCH_RUNS:-41}
burst_rounds=${BENCH_BURST_ROUNDS:-15}
burst_calls=64
hold_ms=200

work=$(mktemp -d)
peer_pids=()
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  # Closing its input ends a peer (and it removes its certificates); kill only a straggler.
  for pid in "${peer_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A peer serves until its standard input closes; it prints its URL and its CA file.
# start_peer NAME FD DELAY_MS THREADS
start_peer() {
  mkfifo "$work/$1-in"
  "$bin/core_bench_peer" "$3" "$4" <"$work/$1-in" >"$work/$1-out" &
  peer_pids+=($!)
  eval "exec $2>\"\$work/$1-in\""
  for _ in $(seq 100); do [[ -s "$work/$1-out" ]] && break; sleep 0.1; done
}

start_peer quick 3 0 16
read -r base_url ca_file <"$work/quick-out"

# A token that expires in 2100, written as plain text (read as such by the core).
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
token="$(printf '{"alg":"HS256"}' | b64url).$(printf '{"exp":4102444800}' | b64url).sig"
mkdir -p "$work/data" "$work/config"
printf '%s' "$token" >"$work/data/jwt.txt"
args="{\"app_data_dir\":\"$work/data\"}"

export XDG_CONFIG_HOME="$work/config" SSL_CERT_FILE="$ca_file"
export BRISVANE_KNOWLEDGE_URL="$base_url" BRISVANE_QUESTIONS_URL="$base_url"

cli() { "$bin/brisvane-cli" handle_fetch_topics "$args" >/dev/null; }
curl_one() { curl -sSf --cacert "$ca_file" -H "Authorization: Bearer $token" "$base_url/modules" >/dev/null; }
# Both must succeed before they are timed.
cli
curl_one

elapsed_ms() {  # runs the command and prints its wall time in ms, without a fork to read the clock
  local start=$EPOCHREALTIME
  "$@"
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", (e - s) * 1000 }'
}
: >"$work/cli-ms"; : >"$work/curl-ms"
for round in $(seq "$runs"); do
  if (( round % 2 )); then
    elapsed_ms cli >>"$work/cli-ms"; elapsed_ms curl_one >>"$work/curl-ms"
  else
    elapsed_ms curl_one >>"$work/curl-ms"; elapsed_ms cli >>"$work/cli-ms"
  fi
done
echo "1. handle_fetch_topics, whole process, $runs alternating runs"
compare_sides ms lower 1.0 brisvane-cli "$work/cli-ms" curl "$work/curl-ms"

# The held answers come from a peer in its own process, so its TLS work is not the core's; it has
# a thread for every answer held at once, from both sides.
start_peer held 4 "$hold_ms" $((2 * burst_calls + 16))
read -r held_url held_ca <"$work/held-out"
{
  for _ in $(seq "$burst_calls"); do printf 'url = "%s/modules"\noutput = "/dev/null"\n' "$held_url"; done
} >"$work/burst.curlrc"
# curl's figure is its transfers' span (the longest time_total: they all start together), which
# leaves out its process start as the core's figure leaves out the core's; its whole process is
# shown beside it.
curl_burst() {
  local start=$EPOCHREALTIME
  curl --parallel --parallel-max "$burst_calls" --no-progress-meter -f --cacert "$held_ca" -H "Authorization: Bearer $token" \
    -w '%{time_total}\n' -K "$work/burst.curlrc" | sort -g | tail -1 | awk '{ printf "%.3f ", $1 * 1000 }'
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", (e - s) * 1000 }'
}
core_burst() { BENCH_PEER_URL="$held_url" SSL_CERT_FILE="$held_ca" "$bin/core_bench_burst" "$burst_calls"; }
: >"$work/core-burst"; : >"$work/curl-burst"
for round in $(seq "$burst_rounds"); do
  if (( round % 2 )); then
    core_burst >>"$work/core-burst"; curl_burst >>"$work/curl-burst"
  else
    curl_burst >>"$work/curl-burst"; core_burst >>"$work/core-burst"
  fi
done
echo "2. $burst_calls calls at once, answers held $hold_ms ms, $burst_rounds alternating rounds"
cut -d' ' -f1 "$work/core-burst" >"$work/core-burst-calls"
cut -d' ' -f1 "$work/curl-burst" >"$work/curl-burst-transfers"
compare_sides ms lower 1.05 brisvane "$work/core-burst-calls" "curl --parallel, transfers" "$work/curl-burst-transfers"
# Beside them, not held to a target: curl's whole process, and the core's one call before the burst.
printf '  %-28s %10.2f %10.2f %10.2f ms\n' "curl --parallel, process:" $(cut -d' ' -f2 "$work/curl-burst" | spread)
printf '  %-28s %10.2f %10.2f %10.2f ms\n' "brisvane, one call before:" $(cut -d' ' -f2 "$work/core-burst" | spread)
