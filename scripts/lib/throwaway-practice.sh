# Shared by the scripts that load a practice service of their own (the soak test and the sign-in flood
# bench). Sourced, not run. start_throwaway_practice NAME BIN_DIR starts brisvane-practice from BIN_DIR on
# free ports under a new temporary folder $work (its state in $state), sources its practice.env and sets
# $cacert; on exit the service is stopped, the process in $background (if set) ended and $work removed.
start_throwaway_practice() {
  local name=$1 bin=$2
  work=$(mktemp -d "${TMPDIR:-/tmp}/practice-$name-XXXXXX")
  state=$work/practice
  background=""
  trap 'throwaway_practice_cleanup' EXIT
  "$root/scripts/start-practice.sh" --state "$state" --bin "$bin/brisvane-practice" >/dev/null
  # shellcheck disable=SC1091
  . "$state/practice.env"
  cacert=$state/certs/ca.pem
}

throwaway_practice_cleanup() {
  [ -n "$background" ] && kill "$background" 2>/dev/null || true
  "$root/scripts/stop-practice.sh" "$state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
