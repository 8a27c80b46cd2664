#!/usr/bin/env bash
# Measures the app's shell against the floor (a bare WebKitGTK window, bench/floor): time from
# process start to the first drawn screen, memory of the whole process tree after 10 s idle, and
# bridge round trips. Prints each figure beside the floor's and their ratio.
#   bench/shell_bench.sh [<bin-dir>]     (default build/bin; needs brisvane and brisvane-floor)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
bin="$(cd "${1:-$root/build/bin}" && pwd)"
runs="${BENCH_RUNS:-5}"
for exe in brisvane brisvane-floor; do
  [ -x "$bin/$exe" ] || { echo "shell_bench: $bin/$exe is not built" >&2; exit 1; }
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/brisvane-bench.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp -noreset 9>"$tmp/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$tmp/display")"
mkdir -p "$tmp/home" "$tmp/runtime" && chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime" NO_AT_BRIDGE=1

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

# Milliseconds from exec to the first frame with something drawn in the window.
startup_ms() {
  local exe="$1" title; title="$(title_of "$1")"
  local start; start=$(date +%s%N)
  "$bin/$exe" >/dev/null 2>&1 &
  local pid=$!
  local id=""
  while :; do
    [ -n "$id" ] || id="$(window_id "$title")"
    if [ -n "$id" ]; then
      local spread
      spread="$(import -window "$id" -format '%[fx:standard_deviation]' info: 2>/dev/null || echo 0)"
      [ "$spread" != 0 ] && break
    fi
    sleep 0.005
  done
  local end; end=$(date +%s%N)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo $(( (end - start) / 1000000 ))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# "rss pss" in KiB, summed over the process tree after 10 s idle.
memory_kib() {
  local exe="$1" title; title="$(title_of "$1")"
  "$bin/$exe" >/dev/null 2>&1 &
  local pid=$!
  until [ -n "$(window_id "$title")" ]; do sleep 0.05; done
  sleep 10
  local rss=0 pss=0
  for p in $(tree_of "$pid"); do
    [ -r "/proc/$p/smaps_rollup" ] || continue
    rss=$(( rss + $(awk '/^Rss:/ { print $2 }' "/proc/$p/smaps_rollup") ))
    pss=$(( pss + $(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup") ))
  done
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$rss $pss"
}

row() { awk -v n="$1" -v a="$2" -v f="$3" -v u="$4" -v t="$5" \
  'BEGIN { printf "%-34s %10s %10s %7.2f×   (target ≤ %s×)\n", n, a u, f u, a / f, t }'; }

echo "brisvane shell benchmark: app vs floor, $runs runs each for start-up (median)"
printf '%-34s %10s %10s %8s\n' "figure" "app" "floor" "ratio"

declare -A start
for exe in brisvane brisvane-floor; do
  start[$exe]="$(for _ in $(seq "$runs"); do startup_ms "$exe"; done | median)"
done
row "start-up to first drawn screen" "${start[brisvane]}" "${start[brisvane-floor]}" " ms" 1.1

read -r app_rss app_pss <<<"$(memory_kib brisvane)"
read -r floor_rss floor_pss <<<"$(memory_kib brisvane-floor)"
row "memory after 10 s idle, RSS" "$((app_rss / 1024))" "$((floor_rss / 1024))" " MiB" 1.1
row "memory after 10 s idle, PSS" "$((app_pss / 1024))" "$((floor_pss / 1024))" " MiB" 1.1

# Bridge round trips, timed inside the page through a WebDriver session on each.
[ -d "$root/tests/e2e/node_modules/selenium-webdriver" ] || (cd "$root/tests/e2e" && npm ci --no-audit --no-fund >/dev/null)
port="$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')"
WebKitWebDriver --host=127.0.0.1 --port="$port" >"$tmp/driver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -fsS "http://127.0.0.1:$port/status" >/dev/null 2>&1 && break; sleep 0.05; done
read -r app_seq app_par floor_seq floor_par <<<"$(
  BENCH_DRIVER_URL="http://127.0.0.1:$port" BENCH_APP="$bin/brisvane" BENCH_FLOOR="$bin/brisvane-floor" \
  node "$here/shell_bench_bridge.mjs")"
row "1000 sequential bridge calls" "$app_seq" "$floor_seq" " ms" 1.2
row "1000 concurrent bridge calls" "$app_par" "$floor_par" " ms" 1.2
