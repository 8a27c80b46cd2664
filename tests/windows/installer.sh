#!/usr/bin/env bash
# The MSI under wine's msiexec: a silent per-user install puts the programs, the Start-menu
# shortcut and the installed-programs entry in place and the installed brisvane-cli.exe runs; a
# higher version replaces it in place; a silent uninstall removes all of it and keeps the user's
# token directory.
#   installer.sh <msi> <with-window: yes|no> <version> <wixl> <wxs> <wixl defines...>
set -euo pipefail
msi=$1 with_window=$2 version=$3 wixl=$4 wxs=$5
shift 5
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winemenubuilder.exe=d"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
IFS=. read -r major minor patch <<<"$version"
higher_version="$major.$minor.$((patch + 1))"
higher="$work/brisvane-$higher_version-x64.msi"
"$wixl" -a x64 "$@" -D Version="$higher_version" -o "$higher" "$wxs" 2>"$work/wixl.err" ||
  { cat "$work/wixl.err"; exit 1; }

win_path() { winepath -w "$1" | tr -d '\r'; }
folder() { winepath -u "$(wine cmd /c echo "%$1%" | tr -d '\r')"; }
local_appdata=$(folder LOCALAPPDATA)
appdata=$(folder APPDATA)
programs="$local_appdata/Programs/brisvane"
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/brisvane.lnk"
files=(brisvane-cli.exe)
[ "$with_window" = yes ] && files+=(brisvane.exe WebView2Loader.dll)
uninstall_keys='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall'

# The installed-programs entries named brisvane, one "version|product code" line each.
entries() {
  for key in $uninstall_keys; do
    wine reg query "$key" /s 2>/dev/null | tr -d '\r' | awk '
      /^HKEY_/ { if (name == "brisvane") print ver "|" code; n = split($0, p, "\\"); code = p[n]; name = ""; ver = "" }
      $1 == "DisplayName" { name = $3 }
      $1 == "DisplayVersion" { ver = $3 }
      END { if (name == "brisvane") print ver "|" code }' || true  # the key may not exist
  done
}

# What an earlier, interrupted run may have left installed.
for entry in $(entries); do wine msiexec /x "${entry#*|}" /qn || true; done

failed=0
fail() { echo "FAIL: $*"; failed=1; }
expect_installed() {  # <version>
  for f in "${files[@]}"; do [ -f "$programs/$f" ] || fail "$f is not installed"; done
  [ -f "$shortcut" ] || fail "no Start-menu shortcut"
  local found
  found=$(entries)
  [ "$found" != "" ] && [ "$(echo "$found" | wc -l)" -eq 1 ] && [ "${found%%|*}" = "$1" ] ||
    fail "installed-programs entries: '${found}', wanted one of version $1"
  local answer
  answer=$(wine "$programs/brisvane-cli.exe" --version | tr -d '\r')
  [ "$answer" = "brisvane-cli $version" ] || fail "the installed CLI answered '$answer'"
}

wine msiexec /i "$(win_path "$msi")" /qn || fail "install ended with $?"
expect_installed "$version"
echo "installed $version"

wine msiexec /i "$(win_path "$higher")" /qn || fail "upgrade ended with $?"
expect_installed "$higher_version"
echo "upgraded to $higher_version in place"

mkdir -p "$appdata/com.brisvane.app"
echo kept >"$appdata/com.brisvane.app/installer-test-marker"
code=$(entries | head -1)
wine msiexec /x "${code#*|}" /qn || fail "uninstall ended with $?"
for f in "${files[@]}"; do [ ! -e "$programs/$f" ] || fail "$f is left after uninstalling"; done
[ ! -e "$programs" ] || fail "the program folder is left after uninstalling"
[ ! -e "$shortcut" ] || fail "the shortcut is left after uninstalling"
[ -z "$(entries)" ] || fail "the installed-programs entry is left after uninstalling"
[ "$(cat "$appdata/com.brisvane.app/installer-test-marker" 2>/dev/null)" = kept ] ||
  fail "uninstalling removed the token directory"
rm -f "$appdata/com.brisvane.app/installer-test-marker"
echo "uninstalled; the token directory kept"
exit $failed
