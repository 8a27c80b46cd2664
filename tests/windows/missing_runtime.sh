#!/usr/bin/env bash
# brisvane.exe where WebView2 cannot run: no runtime installed (as under wine, which cannot run
# one) and no loader beside the program. Each run must end at once with status 101 and one line
# on stderr saying what is missing, with no display to show a dialog on, and leave the token
# directory as it was.
#   missing_runtime.sh <brisvane.exe>
set -euo pipefail
exe=$1
unset DISPLAY WAYLAND_DISPLAY

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
appdata=$(winepath -u "$(wine cmd /c echo %APPDATA% | tr -d '\r')")
tokens="$appdata/com.brisvane.app"
snapshot() { if [ -d "$tokens" ]; then (cd "$tokens" && find . -printf '%p %s %T@\n' | sort); else echo absent; fi; }
before=$(snapshot)

# No loader: the program alone in a folder of its own.
cp "$exe" "$work/brisvane.exe"
failed=0
check() {  # <label> <program> <expected text>
  local status=0
  timeout 60 wine "$2" >"$work/out" 2>"$work/err" || status=$?
  local lines
  lines=$(wc -l <"$work/err")
  if [ "$status" -ne 101 ] || [ "$lines" -ne 1 ] || ! grep -qF "$3" "$work/err"; then
    echo "FAIL $1: status $status, $lines lines on stderr:"; cat "$work/err"; failed=1
  else
    echo "ok $1: $(cat "$work/err")"
  fi
}
check "no runtime" "$exe" "The Microsoft Edge WebView2 Runtime is not installed. Get it from https://"
check "no loader" "$work/brisvane.exe" "WebView2Loader.dll is missing beside brisvane.exe"

after=$(snapshot)
if [ "$before" != "$after" ]; then echo "FAIL: the token directory changed"; failed=1; fi
exit $failed
