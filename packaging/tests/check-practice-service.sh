#!/usr/bin/env bash
# Checks the brisvane-practice package as systemd would run it: builds the package alone with
# `cpack -G DEB` into a scratch folder and unpacks it with `dpkg -x` (nothing is installed on the
# system), checks its unit with `systemd-analyze verify` and `systemd-analyze security`, checks that the
# unit, the system user, the configuration and the state directory name one another, runs the
# maintainer scripts from install to purge inside a scratch root, then starts the
# unit's command line with its environment file's variables (paths moved into the scratch folder, ports
# free ones) and checks that it serves, keeps its data in the state directory and stops on SIGTERM.
# Usage: check-practice-service.sh <source-dir> <build-dir>
set -uo pipefail

source_dir="$(cd "${1:?usage: check-practice-service.sh <source-dir> <build-dir>}" && pwd)" || exit 1
build="$(cd "${2:?usage: check-practice-service.sh <source-dir> <build-dir>}" && pwd)" || exit 1
work="$(mktemp -d)"
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { fail "$*"; exit 1; }

# --- the package, unpacked ----------------------------------------------------------------------
out="$(cd "$work" && cpack -G DEB -B "$work/deb" -D CPACK_COMPONENTS_ALL=practice \
  --config "$build/CPackConfig.cmake" 2>&1)" || die "cpack failed: $out"
deb="$work/deb/brisvane-practice_0.1.0_amd64.deb"
[ -f "$deb" ] || die "cpack made no ${deb##*/}: $(ls "$work/deb")"
root="$work/root"
dpkg -x "$deb" "$root" || die "dpkg -x failed"
mkdir -p "$work/control" && dpkg-deb --control "$deb" "$work/control" || die "dpkg-deb --control failed"

unit_name=brisvane-practice.service
unit="$root/lib/systemd/system/$unit_name"
[ -f "$unit" ] || die "the package has no lib/systemd/system/$unit_name"
# The value of a [Service] setting as systemd takes it: the last assignment wins.
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }

# --- the unit, offline --------------------------------------------------------------------------
# verify loads the targets the unit names from the root it is given: lend it this system's. It warns
# about an unknown setting or a bad value and carries on, so any output at all is a fault.
for target in /lib/systemd/system/*.target; do
  [ -e "$root/lib/systemd/system/${target##*/}" ] || cp "$target" "$root/lib/systemd/system/"
done
out="$(systemd-analyze verify --man=no --root="$root" "$unit" 2>&1)"
status=$?
[ "$status" -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify ($status): $out"

# systemd rates a unit's exposure SAFE, OK, MEDIUM, EXPOSED or UNSAFE.
out="$(systemd-analyze security --offline=yes --root="$root" "$unit_name" 2>&1)"
rating="$(sed -n "s/^→ Overall exposure level for $unit_name: //p" <<<"$out")"
echo "systemd-analyze security: $rating"
case "$rating" in
  *" SAFE"* | *" OK"*) ;;
  *) fail "systemd-analyze security rates the unit '${rating:-nothing}', expected OK or better; it counts:"$'\n'"$(grep '✗' <<<"$out")" ;;
esac

# --- the files name one another -----------------------------------------------------------------
user="$(setting User)"
env_file="$(setting EnvironmentFile)"
state_dir="/var/lib/$(setting StateDirectory)"
read -r -a exec_start <<<"$(setting ExecStart)"
[ -n "$user" ] && [ "$(setting Group)" = "$user" ] || fail "the unit runs as User='$user' Group='$(setting Group)'"
[ -x "$root${exec_start[0]}" ] || fail "ExecStart names ${exec_start[0]}, which the package does not hold"
[ -f "$root$env_file" ] || fail "EnvironmentFile names $env_file, which the package does not hold"
grep -qxF "$env_file" "$work/control/conffiles" 2>/dev/null \
  || fail "$env_file is not a conffile: an upgrade would overwrite the administrator's settings"
# The maintainer scripts over a package's life, run on a copy of the unpacked package as dpkg runs them
# for another root (DPKG_ROOT: systemd-sysusers and Debian's systemd helpers work inside it).
sysroot="$work/sysroot"
cp -a "$root" "$sysroot"
maintainer() {
  local out
  out="$(DPKG_ROOT="$sysroot" DPKG_MAINTSCRIPT_PACKAGE=brisvane-practice DPKG_MAINTSCRIPT_NAME="$1" \
    sh -e "$work/control/$1" "${@:2}" 2>&1)" || fail "$* failed: $out"
  grep -q "not called from dpkg" <<<"$out" && fail "$*: Debian's systemd helpers did not run: $out"
}
wants="$sysroot/etc/systemd/system/multi-user.target.wants/$unit_name"
maintainer postinst configure
IFS=: read -r name _ uid _ _ home shell < <(grep "^$user:" "$sysroot/etc/passwd")
[ "${name:-}" = "$user" ] || fail "the postinst made no user $user: $(cat "$sysroot/etc/passwd")"
[ "${uid:-0}" -gt 0 ] && [ "${uid:-0}" -lt 1000 ] || fail "$user has uid '${uid:-}', expected a system user's"
[ "${home:-}" = "$state_dir" ] || fail "$user's home is '${home:-}', expected the state directory $state_dir"
grep -q "^$user:" "$sysroot/etc/group" || fail "the postinst made no group $user"
[ -L "$wants" ] && fail "a first install enabled the unit before it has a certificate"
# The administrator enables it (what systemctl enable links); an upgrade keeps it so.
mkdir -p "${wants%/*}" && ln -sf "/lib/systemd/system/$unit_name" "$wants"
maintainer postinst configure 0.1.0
[ -L "$wants" ] || fail "an upgrade disabled the unit the administrator had enabled"
# Removal keeps the data; purge removes it, the configuration and the unit's links.
mkdir -p "$sysroot$state_dir" && : >"$sysroot$state_dir/practice.db"
maintainer prerm remove
maintainer postrm remove
[ -f "$sysroot$state_dir/practice.db" ] || fail "removing the package deleted the database"
[ -f "$sysroot$env_file" ] || fail "removing the package deleted the configuration"
maintainer postrm purge
for path in "$state_dir" "${env_file%/*}" "/etc/systemd/system/$unit_name" "${wants#"$sysroot"}"; do
  [ -e "$sysroot$path" ] || [ -L "$sysroot$path" ] && fail "purge left $path"
done

# Every variable the configuration names (set or commented out) is one the service reads.
help="$("$root${exec_start[0]}" --help)"
while read -r variable; do
  option="--$(tr 'A-Z_' 'a-z-' <<<"${variable#BRISVANE_PRACTICE_}")"
  grep -qE "^ +$option( |$)" <<<"$help" || fail "$env_file names $variable, but there is no option $option"
done < <(grep -oE '^#?BRISVANE_PRACTICE_[A-Z_]+=' "$root$env_file" | tr -d '#=')

# The service is stopped no sooner than its own stop can take: the drain, then twice the body
# time-out for handlers still running (the defaults unless the configuration sets them).
conf_value() { sed -n "s/^BRISVANE_PRACTICE_$1=//p" "$root$env_file" | tail -n 1; }
body="$(conf_value BODY_SECONDS)"; body="${body:-10}"
drain="$(conf_value DRAIN_SECONDS)"; drain="${drain:-$((2 * body))}"
timeout="$(setting TimeoutStopSec)"
[ "${timeout:-0}" -gt $((drain + 2 * body)) ] \
  || fail "TimeoutStopSec=${timeout:-unset} would kill a stop that may take $((drain + 2 * body)) s"
[[ " $(setting RestartPreventExitStatus) " == *" 3 "* ]] \
  || fail "Restart= would restart a binary that refuses a newer schema (status 3) over and over"

# --- the unit's command line and environment, started -------------------------------------------
# The variables as systemd reads them (KEY=VALUE lines, # comments), with the state directory and every
# other path moved under the scratch folder (nothing is written outside it), and the ports free ones.
state="$work/state"
mkdir -m 0700 "$state"
"$source_dir/scripts/dev-certs.sh" "$work/certs" >/dev/null || die "dev-certs.sh failed"
environment=(PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$state" STATE_DIRECTORY="$state")
declare -A variables=()
while IFS= read -r line; do
  [[ "$line" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || continue
  key="${line%%=*}" value="${line#*=}"
  case "$value" in
    "$state_dir" | "$state_dir"/*) value="$state${value#"$state_dir"}" ;;
    /*)
      mkdir -p "$root$(dirname "$value")"
      # The certificate and key the administrator puts where the configuration says.
      case "$key" in
        BRISVANE_PRACTICE_CERT) cp "$work/certs/server.pem" "$root$value" ;;
        BRISVANE_PRACTICE_KEY) cp "$work/certs/server-key.pem" "$root$value" ;;
      esac
      value="$root$value" ;;
  esac
  case "$key" in BRISVANE_PRACTICE_KNOWLEDGE_PORT | BRISVANE_PRACTICE_QUESTIONS_PORT) value=0 ;; esac
  variables[$key]="$value"
  environment+=("$key=$value")
done <"$root$env_file"
environment+=(BRISVANE_PRACTICE_PORTS_FILE="$work/ports")
# ExecStart's words: "$NAME" is the variable split at white space, as systemd does.
command=("$root${exec_start[0]}")
for word in "${exec_start[@]:1}"; do
  if [[ "$word" =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
    read -r -a split <<<"${variables[${BASH_REMATCH[1]}]:-}"
    command+=("${split[@]}")
  else
    command+=("$word")
  fi
done

env -i "${environment[@]}" "${command[@]}" >"$work/stdout" 2>"$work/stderr" &
pid=$!
for _ in $(seq 300); do
  grep -qx ready "$work/stdout" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -qx ready "$work/stdout" || die "the unit's command did not get ready: $(cat "$work/stderr")"
port="$(sed -n 's/^knowledge_port=//p' "$work/ports")"
url="https://localhost:$port"
k() { curl -sS --max-time 20 --cacert "$work/certs/ca.pem" -o "$work/body" -w '%{http_code}' "$@"; }
got="$(k -X POST "$url/accounts/register" -H 'Content-Type: application/json' \
  -d '{"first_name":"Unit","last_name":"Check","username":"unit-check","password":"unit-check-password"}')"
[ "$got" = 201 ] || fail "register answered $got: $(cat "$work/body")"
got="$(k -X POST "$url/accounts/login" -H 'Content-Type: application/json' \
  -d '{"username":"unit-check","password":"unit-check-password"}')"
[ "$got" = 200 ] || fail "sign-in answered $got: $(cat "$work/body")"
# Where the unit's StateDirectory is, and nowhere else in reach.
for file in practice.db signing-key.pem; do
  [ -f "$state/$file" ] || fail "the state directory holds no $file: $(ls -A "$state")"
done

kill -TERM "$pid"
started=$SECONDS
for _ in $(seq $((drain * 10))); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  fail "still running ${drain} s (the drain time) after SIGTERM"
else
  wait "$pid"
  status=$?
  pid=""
  [ "$status" -eq 0 ] || fail "exited with status $status on SIGTERM: $(tail -n 5 "$work/stderr")"
  echo "stopped on SIGTERM after $((SECONDS - started)) s, status $status"
fi

[ "$failures" -eq 0 ] && echo "practice service package: all checks passed"
exit $((failures > 0))
