# Shared by the scripts that run the app on an X server of their own (the end-to-end tests and the
# shell benchmark). Sourced, not run. The caller provides $tmp, a temporary folder it removes, and
# the array pids, whose processes its clean-up ends.

# A TCP port that is free on the loopback address at the moment of asking.
free_port() {
  node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

# start_private_display WHO TRIES: starts Xvfb on a display number it picks itself (through
# -displayfd), waits up to TRIES × 50 ms for it, and exports DISPLAY; WHO names the caller in errors.
start_private_display() {
  local who=$1 tries=$2
  Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp -noreset 9>"$tmp/display" 2>"$tmp/xvfb.log" &
  pids+=($!)
  for _ in $(seq "$tries"); do [ -s "$tmp/display" ] && break; sleep 0.05; done
  [ -s "$tmp/display" ] || { echo "$who: Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$tmp/display")"
}
