#!/usr/bin/env bash
# Measures the desktop app against the floor (bench/floor: a bare WebKitGTK 4.1 window at default
# settings with an echoing message handler), side by side in one run, under a private X server:
#   - time from process start to the first drawn screen, and to the first usable one (the window
#     still for 2 s after its last change: for the app, the start-up gate has answered), in
#     several runs taken in turns, watched from outside by brisvane-first-paint for both programs;
#   - RSS and PSS of each program's whole process tree (web, network and sandbox processes
#     included) after 10 s idle;
#   - 1000 sequential and 1000 concurrent bridge round trips, timed inside the page through
#     WebKitWebDriver (both programs started with --automation and open at once, taking turns
#     round after round; medians of the rounds).
# Each figure is printed as the app's and the floor's spread (min, median, max), the ratio of the
# medians and the target ratio.
#   bench/shell_bench.sh [<build-dir>]     (default build; needs the targets brisvane,
#                                           brisvane-floor and brisvane-first-paint)
#   BENCH_RUNS=<n> sets the number of start-up runs (default 9: with five, the start ratio swung
#   between 0.84 and 0.91 on a quiet machine), BENCH_BRIDGE_ROUNDS=<n> the rounds of bridge calls
#   (default 7).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build}"
bin="$(cd "$build/bin" 2>/dev/null && pwd)" || { echo "shell_bench: $build/bin does not exist" >&2; exit 1; }
runs="${BENCH_RUNS:-9}"
export BENCH_BRIDGE_ROUNDS="${BENCH_BRIDGE_ROUNDS:-7}"
for exe in brisvane brisvane-floor brisvane-first-paint; do
  [ -x "$bin/$exe" ] || { echo "shell_bench: $bin/$exe is not built" >&2; exit 1; }
done
for tool in Xvfb xwininfo WebKitWebDriver node curl; do
  command -v "$tool" >/dev/null || { echo "shell_bench: $tool is missing (run scripts/install-deps.sh)" >&2; exit 1; }
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/brisvane-bench.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=../scripts/lib/private-display.sh
. "$root/scripts/lib/private-display.sh"
# shellcheck source=lib/stats.sh
. "$here/lib/stats.sh"

start_private_display shell_bench 200

# Everything either program writes goes to the temporary folder; the app's services point at
# addresses where nothing listens (no figure here needs the network).
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
export XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/runtime" NO_AT_BRIDGE=1
export BRISVANE_KNOWLEDGE_URL="https://127.0.0.1:$(free_port)"
export BRISVANE_QUESTIONS_URL="https://127.0.0.1:$(free_port)"

title_of() { [ "$1" = brisvane ] && echo brisvane || echo floor; }

# The id of the mapped top-level window titled $1, or nothing yet.
window_id() {
  xwininfo -root -children 2>/dev/null | awk -v t="\"$1\":" '$2 == t { print $1 }' | while read -r id; do
    xwininfo -id "$id" 2>/dev/null | grep -q 'IsViewable' && { echo "$id"; break; }
  done
}

# Every process of the tree rooted at $1.
tree_of() {
  local all; all="$(ps -eo pid=,ppid=)"
  local list="$1" frontier="$1"
  while [ -n "$frontier" ]; do
    local next=""
    for p in $frontier; do next="$next $(awk -v p="$p" '$2 == p { print $1 }' <<<"$all")"; done
    frontier="$(echo $next)"
    list="$list $frontier"
  done
  echo $list
}

mib() { awk -v k="$1" 'BEGIN { print k / 1024 }'; }

# "rss pss processes" (KiB, KiB, names) summed over the process tree after 10 s idle.
memory_of() {
  local exe="$1" title; title="$(title_of "$1")"
  "$bin/$exe" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 1200); do [ -n "$(window_id "$title")" ] && break; sleep 0.05; done
  sleep 10
  local rss=0 pss=0 names=""
  for p in $(tree_of "$pid"); do
    [ -r "/proc/$p/smaps_rollup" ] || continue
    rss=$(( rss + $(awk '/^Rss:/ { print $2 }' "/proc/$p/smaps_rollup") ))
    pss=$(( pss + $(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup") ))
    names="$names,$(cat "/proc/$p/comm")"
  done
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$rss $pss ${names#,}"
}

# row NAME APP_SAMPLES FLOOR_SAMPLES UNIT TARGET (samples separated by spaces): each side's min, median and
# max, and the ratio of the medians.
row() { awk -v n="$1" -v a="$(tr ' ' '\n' <<<"$2" | spread)" -v f="$(tr ' ' '\n' <<<"$3" | spread)" -v u="$4" -v t="$5" \
  'BEGIN { split(a, x, " "); split(f, y, " ")
    printf "%-40s %8.1f %8.1f %8.1f  %8.1f %8.1f %8.1f  %6.2f×  (target ≤ %s×)  %s\n", n, x[1], x[2], x[3], y[1], y[2], y[3], x[2] / y[2], t, u }'; }

echo "brisvane shell benchmark: the app against a bare WebKitGTK 4.1 window (the floor)"
echo "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at start"
printf '%-40s %26s  %26s  %7s\n' "figure" "app: min median max" "floor: min median max" "ratio"

# Start-up: the two programs take turns so that changing load on the machine hits both alike.
: >"$tmp/start-brisvane"; : >"$tmp/start-brisvane-floor"
time_start() {
  "$bin/brisvane-first-paint" --settled "$(title_of "$1")" "$bin/$1" >>"$tmp/start-$1" 2>>"$tmp/start.log" || {
    echo "shell_bench: could not time the start of $1:" >&2; grep -i 'first-paint' "$tmp/start.log" >&2; exit 1; }
}
for _ in $(seq "$runs"); do time_start brisvane; time_start brisvane-floor; done
# Each run gave "first-drawn usable" milliseconds.
row "start-up to first drawn screen" "$(cut -d' ' -f1 "$tmp/start-brisvane" | paste -sd' ')" \
  "$(cut -d' ' -f1 "$tmp/start-brisvane-floor" | paste -sd' ')" "ms, $runs runs" 0.9
row "start-up to usable screen (gate answered)" "$(cut -d' ' -f2 "$tmp/start-brisvane" | paste -sd' ')" \
  "$(cut -d' ' -f2 "$tmp/start-brisvane-floor" | paste -sd' ')" "ms, $runs runs" 0.9

read -r app_rss app_pss app_procs <<<"$(memory_of brisvane)"
read -r floor_rss floor_pss floor_procs <<<"$(memory_of brisvane-floor)"
row "memory after 10 s idle, RSS" "$(mib "$app_rss")" "$(mib "$floor_rss")" "MiB, one run" 1.1
row "memory after 10 s idle, PSS" "$(mib "$app_pss")" "$(mib "$floor_pss")" "MiB, one run" 0.8

# Bridge round trips, timed inside the page through a WebDriver session on each program.
[ -d "$root/tests/e2e/node_modules/selenium-webdriver" ] || (cd "$root/tests/e2e" && npm ci --no-audit --no-fund >/dev/null)
# One driver per program: a WebKitWebDriver holds one session at a time, and both stay open.
declare -A driver
for program in app floor; do
  port="$(free_port)"
  WebKitWebDriver --host=127.0.0.1 --port="$port" >"$tmp/driver-$program.log" 2>&1 &
  pids+=($!)
  driver[$program]="http://127.0.0.1:$port"
  for _ in $(seq 200); do curl -fsS "${driver[$program]}/status" >/dev/null 2>&1 && break; sleep 0.05; done
done
BENCH_APP_DRIVER="${driver[app]}" BENCH_FLOOR_DRIVER="${driver[floor]}" \
  BENCH_APP="$bin/brisvane" BENCH_FLOOR="$bin/brisvane-floor" node "$here/shell/bridge.mjs" >"$tmp/bridge"
declare -A seq par rounds
while read -r name s p r; do seq[$name]=$s; par[$name]=$p; rounds[$name]=$r; done <"$tmp/bridge"
for call in app-command app-shell; do
  label="$([ $call = app-command ] && echo "check_sign_in_status" || echo "shell:path.app_data_dir")"
  # Each round is "sequential/concurrent".
  row "1000 sequential calls, $label" "$(sed 's#/[0-9.]*##g' <<<"${rounds[$call]}")" \
    "$(sed 's#/[0-9.]*##g' <<<"${rounds[floor]}")" "ms, $BENCH_BRIDGE_ROUNDS rounds" 1.1
  row "1000 concurrent calls, $label" "$(sed 's#[0-9.]*/##g' <<<"${rounds[$call]}")" \
    "$(sed 's#[0-9.]*/##g' <<<"${rounds[floor]}")" "ms, $BENCH_BRIDGE_ROUNDS rounds" 1.2
done

echo
echo "start-up runs (ms, first drawn/usable): app $(tr ' ' / <"$tmp/start-brisvane" | paste -sd' '); floor $(tr ' ' / <"$tmp/start-brisvane-floor" | paste -sd' ')"
echo "processes measured: app $app_procs; floor $floor_procs"
for name in floor app-shell app-command; do
  echo "bridge rounds (ms, sequential/concurrent), $name: ${rounds[$name]}"
done
