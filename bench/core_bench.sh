#!/usr/bin/env bash
# The core's speed figures, each printed beside its reference:
#  1. brisvane-cli handle_fetch_topics with an unexpired token against a loopback HTTPS peer,
#     against curl making the same request (target: at most 1.2 x curl's whole-process time);
#  2. 64 commands started at once in one core against a peer that holds every answer 200 ms
#     (target: all done within 1.5 x one call's time).
# Usage: bench/core_bench.sh [BUILD_DIR]   (default: build; needs brisvane-cli, core_bench_peer
# and core_bench_burst built there)
set -euo pipefail

build_dir=${1:-build}
bin="$build_dir/bin"
for program in brisvane-cli core_bench_peer core_bench_burst; do
  [[ -x "$bin/$program" ]] || { echo "missing $bin/$program: build it first" >&2; exit 2; }
done
runs=${BENCH_RUNS:-40}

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

# Both must succeed before they are timed.
"$bin/brisvane-cli" handle_fetch_topics "$args" >/dev/null
curl -sSf --cacert "$ca_file" -H "Authorization: Bearer $token" "$base_url/modules" >/dev/null

time_loop() {  # prints the mean wall time of one run in ms
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(( (end - start) / runs / 1000 ))
}
cli_us=$(time_loop "$bin/brisvane-cli" handle_fetch_topics "$args")
curl_us=$(time_loop curl -sSf --cacert "$ca_file" -H "Authorization: Bearer $token" "$base_url/modules")

echo "1. handle_fetch_topics, whole process, mean of $runs runs"
awk -v cli="$cli_us" -v curl="$curl_us" 'BEGIN {
  printf "  curl (reference):  %8.2f ms\n", curl / 1000
  printf "  brisvane-cli:      %8.2f ms (target <= 1.2 x reference = %.2f ms)\n", cli / 1000, 1.2 * curl / 1000
  printf "  ratio:             %8.2f\n", cli / curl
}'

# The held answers come from a peer in its own process, so its TLS work is not the core's.
start_peer held 4 200 80
read -r held_url held_ca <"$work/held-out"
echo "2. $(BENCH_PEER_URL="$held_url" SSL_CERT_FILE="$held_ca" "$bin/core_bench_burst" 64 200)"
