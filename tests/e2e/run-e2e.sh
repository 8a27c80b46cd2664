#!/usr/bin/env bash
# Runs the end-to-end tests: starts a private X server, WebKitWebDriver on a free port and (when
# built) the practice service with temporary data, runs `node --test`, then stops all of it, also
# when a test fails or the run is interrupted.
#   run-e2e.sh <bin-dir> <screenshot-dir> [test-file…]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="$(cd "${1:?usage: run-e2e.sh <bin-dir> <screenshot-dir> [test-file…]}" && pwd)"
shots="${2:?usage: run-e2e.sh <bin-dir> <screenshot-dir> [test-file…]}"
shift 2
mkdir -p "$shots"

for tool in Xvfb WebKitWebDriver node xwininfo; do
  command -v "$tool" >/dev/null || { echo "run-e2e: $tool is missing (run scripts/install-deps.sh)" >&2; exit 1; }
done
[ -d "$here/node_modules/selenium-webdriver" ] || (cd "$here" && npm ci --no-audit --no-fund)

tmp="$(mktemp -d "${TMPDIR:-/tmp}/brisvane-e2e.XXXXXX")"
pids=()
practice_started=""
cleanup() {
  local status=$?
  [ -z "$practice_started" ] || "$root/scripts/stop-practice.sh" "$tmp/practice" || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # Apps a failed test left behind: the launcher noted each one it started.
  if [ -f "$tmp/app-pids" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$tmp/app-pids"
  fi
  # Keep the servers' logs beside the screenshots when something failed.
  [ "$status" -eq 0 ] || cp "$tmp"/*.log "$tmp"/practice/*.log "$shots/" 2>/dev/null || true
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=../../scripts/lib/private-display.sh
. "$root/scripts/lib/private-display.sh"

start_private_display run-e2e 100

# The app's whole environment is temporary; with no desktop handlers installed, the opener can
# never start a real browser or mail client from a test.
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/handlers" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
export XDG_CACHE_HOME="$tmp/cache" XDG_DATA_DIRS="$tmp/handlers" XDG_RUNTIME_DIR="$tmp/runtime"
export GSETTINGS_SCHEMA_DIR=/usr/share/glib-2.0/schemas
export NO_AT_BRIDGE=1

# The services: the practice service when it is built (E2E_PRACTICE_BIN names one built
# elsewhere, as the sanitizer run does), with its data and certificates in the temporary folder;
# else addresses where nothing listens (journeys that need it are skipped).
practice_bin="${E2E_PRACTICE_BIN:-$bin/brisvane-practice}"
if [ -x "$practice_bin" ] && [ -x "$root/scripts/start-practice.sh" ]; then
  "$root/scripts/start-practice.sh" --state "$tmp/practice" --bin "$practice_bin" >/dev/null
  practice_started=1
  set -a
  # shellcheck disable=SC1091
  . "$tmp/practice/practice.env"
  set +a
  export E2E_PRACTICE=1
else
  export BRISVANE_KNOWLEDGE_URL="https://127.0.0.1:$(free_port)"
  export BRISVANE_QUESTIONS_URL="https://127.0.0.1:$(free_port)"
fi

# Every app a test starts goes through the launcher, which records the app's exit status.
# Leading NAME=VALUE arguments are set in the app's environment (a test's own service address).
cat >"$tmp/launch-app" <<LAUNCH
#!/usr/bin/env bash
vars=()
while [ \$# -gt 0 ] && [[ \$1 =~ ^[A-Z_]+= ]]; do vars+=("\$1"); shift; done
env "\${vars[@]}" "$bin/brisvane" "\$@" &
child=\$!
echo "\$child" >>"$tmp/app-pids"
trap 'kill -TERM \$child 2>/dev/null' TERM INT
wait \$child; status=\$?
kill -0 \$child 2>/dev/null && { wait \$child; status=\$?; }
echo "\$status" >"$tmp/exit-status"
exit "\$status"
LAUNCH
chmod +x "$tmp/launch-app"

driver_port="$(free_port)"
WebKitWebDriver --host=127.0.0.1 --port="$driver_port" >"$tmp/driver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  curl -fsS "http://127.0.0.1:$driver_port/status" >/dev/null 2>&1 && break
  sleep 0.05
done

export E2E_DRIVER_URL="http://127.0.0.1:$driver_port"
export E2E_LAUNCHER="$tmp/launch-app" E2E_EXIT_STATUS="$tmp/exit-status"
export E2E_APP="$bin/brisvane" E2E_APP_WITHOUT_PAGE="$bin/brisvane-without-page"
export E2E_SCREENSHOTS="$(cd "$shots" && pwd)" E2E_TMP="$tmp"

cd "$here"
if [ $# -eq 0 ]; then set -- *.test.js; fi
# Each test file gets two minutes (E2E_TEST_TIMEOUT_MS: more for a slower, instrumented app).
node --test --test-concurrency=1 --test-timeout="${E2E_TEST_TIMEOUT_MS:-120000}" --test-reporter=spec "$@"
