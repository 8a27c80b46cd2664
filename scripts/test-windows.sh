#!/usr/bin/env bash
# Runs the Windows build's tests (build-windows, from `make windows`) under wine through ctest.
# The wine prefix is the build's own (build-windows/wine), never the user's; the test CA goes into
# that prefix's CurrentUser\Root store only. A wineserver is started first and kept for the whole
# run, so the tests do not each pay wine's cold start.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# WINDOWS_BUILD_DIR: another build of the same sources (default build-windows).
build=${WINDOWS_BUILD_DIR:-$root/build-windows}
[ -x "$build/bin/brisvane-cli.exe" ] || { echo "test-windows: run make windows first" >&2; exit 1; }
build=$(cd "$build" && pwd)  # wine wants an absolute prefix

export WINEPREFIX=$build/wine
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask on a fresh prefix. No
# menu builder: an installed shortcut must not reach the desktop menus of the user running the tests.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-windows: making the wine prefix"
  wineboot --init >/dev/null 2>&1
fi
# Already running (an earlier run, another shell) is fine. Its output must not hold our pipes open.
wineserver --persistent </dev/null >/dev/null 2>&1 || true
# The window's tests (windows.shell) open real windows with no display: wine's null display
# driver, in a prefix of its own, while every other test runs with no display driver at all.
window_prefix=$build/wine-null
if [ -x "$build/bin/windows_shell_tests.exe" ]; then
  if [ ! -f "$window_prefix/system.reg" ]; then
    echo "test-windows: making the window tests' wine prefix"
    WINEPREFIX=$window_prefix wineboot --init >/dev/null 2>&1
    WINEPREFIX=$window_prefix wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
  fi
  WINEPREFIX=$window_prefix wineserver --persistent </dev/null >/dev/null 2>&1 || true
  # Its first program starts the prefix's own services, which stay for the run: started here, they
  # do not hold a test's pipes open.
  WINEPREFIX=$window_prefix wine cmd /c exit </dev/null >/dev/null 2>&1 || true
fi

certs=$build/test-certs
"$root/scripts/dev-certs.sh" "$certs" >/dev/null
wine "$build/bin/trust_test_ca.exe" "$certs/ca.pem"

peer_out=$(mktemp)
coproc PEER { exec python3 "$root/tests/windows/https_peer.py" "$certs/server.pem" "$certs/server-key.pem"; }
peer_pid=$PEER_PID
trap 'kill "$peer_pid" 2>/dev/null || true; rm -f "$peer_out"; wineserver --kill 2>/dev/null || true
      WINEPREFIX=$window_prefix wineserver --kill 2>/dev/null || true' EXIT
read -r word first second <&"${PEER[0]}"
[ "$word" = PORTS ] || { echo "test-windows: the HTTPS peer did not start" >&2; exit 1; }
export BRISVANE_TEST_PEER_PORTS="$first $second"
export BRISVANE_TEST_CERTS=$certs

ctest --test-dir "$build" --output-on-failure "$@"
