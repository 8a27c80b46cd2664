#!/usr/bin/env bash
# Checks the install tree (`cmake --install` into a scratch prefix) and the Debian package built by
# `cpack -G DEB` into a scratch folder; nothing is installed on the system.
# Usage: check-install-and-deb.sh <build-dir> "<program;program...>"  (the programs the build packages)
set -uo pipefail

build="$(cd "${1:?usage: check-install-and-deb.sh <build-dir> <programs>}" && pwd)" || exit 1
IFS=';' read -r -a programs <<<"${2:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Files every install holds, relative to the prefix, with the pixel size for the theme icons.
expected_files() {
  cat <<'TABLE'
share/applications/com.brisvane.app.desktop            -
share/metainfo/com.brisvane.app.metainfo.xml           -
share/doc/brisvane/copyright                           -
share/doc/brisvane/changelog.gz                        -
share/icons/hicolor/16x16/apps/com.brisvane.app.png    16
share/icons/hicolor/32x32/apps/com.brisvane.app.png    32
share/icons/hicolor/128x128/apps/com.brisvane.app.png  128
share/icons/hicolor/256x256/apps/com.brisvane.app.png  256
TABLE
  for program in "${programs[@]}"; do echo "bin/$program -"; echo "share/man/man1/$program.1.gz -"; done
}

# --- cmake --install into a scratch prefix ------------------------------------------------------
# The prefix is <root>/usr so the listing's checker can read <root> as a system's file tree.
prefix="$work/root/usr"
if out="$(cmake --install "$build" --prefix "$prefix" 2>&1)"; then
  while read -r path side; do
    [ -f "$prefix/$path" ] || { fail "install: $path is missing"; continue; }
    case "$path" in bin/*) [ -x "$prefix/$path" ] || fail "install: $path is not executable" ;; esac
    if [ "$side" != - ]; then
      got="$(identify -format '%wx%h' "$prefix/$path")"
      [ "$got" = "${side}x${side}" ] || fail "install: $path is $got, expected ${side}x${side}"
    fi
  done < <(expected_files)
  # The desktop entry names the theme icon and the program that the install provides.
  [ -f "$prefix/share/icons/hicolor/32x32/apps/$(sed -n 's/^Icon=//p' "$prefix/share/applications/com.brisvane.app.desktop").png" ] \
    || fail "install: the desktop entry's Icon names no installed icon"
  # The listing's launchable must name the installed desktop entry, and the listing must validate there.
  out="$(appstreamcli validate-tree --no-net "$work/root" 2>&1)" || fail "install: appstreamcli validate-tree: $out"
  # Each manual page renders without a warning, and holds the sections a reader looks for.
  for program in "${programs[@]}"; do
    page="$prefix/share/man/man1/$program.1.gz"
    [ -f "$page" ] || continue
    out="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
    [ -z "$out" ] || fail "install: man warns on $program.1: $out"
    text="$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
      grep -qx "$section" <<<"$text" || fail "install: $program.1 has no $section section"
    done
  done
else
  fail "cmake --install failed: $out"
fi

# --- cpack -G DEB into a scratch folder ---------------------------------------------------------
deb="$work/deb/brisvane_0.1.0_amd64.deb"
if ! out="$(cd "$work" && cpack -G DEB -B "$work/deb" --config "$build/CPackConfig.cmake" 2>&1)"; then
  fail "cpack failed: $out"
elif [ ! -f "$deb" ]; then
  fail "cpack made no brisvane_0.1.0_amd64.deb: $(ls "$work/deb")"
else
  while read -r field want; do
    got="$(dpkg-deb --field "$deb" "$field")"
    [ "$got" = "$want" ] || fail "deb: $field is '$got', expected '$want'"
  done <<'TABLE'
Package       brisvane
Version       0.1.0
Architecture  amd64
Section       education
Maintainer    The brisvane team <team@brisvane.example>
TABLE
  depends="$(dpkg-deb --field "$deb" Depends)"
  wanted=(libgl1-mesa-dri fonts-dejavu-core ca-certificates)
  # The web view's library comes from the shell binary through dpkg-shlibdeps.
  [[ " ${programs[*]} " == *" brisvane "* ]] && wanted+=(libwebkit2gtk-4.1-0 libgtk-3-0)
  for package in "${wanted[@]}"; do
    [[ ", $depends," == *", $package"[\ ,]* ]] || fail "deb: Depends lacks $package: $depends"
  done
  contents="$(dpkg-deb --contents "$deb" | awk '{print $6}')"
  while read -r path side; do
    grep -qxF "./usr/$path" <<<"$contents" || fail "deb: ./usr/$path is missing"
  done < <(expected_files)
  # Debian's package checker: no error and no warning (overrides, each with its reason, ship in the
  # package under usr/share/lintian/overrides).
  out="$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1)" \
    || fail "deb: lintian reports:"$'\n'"$out"
fi

[ "$failures" -eq 0 ] && echo "install and deb: all checks passed (programs: ${programs[*]:-none yet})"
exit $((failures > 0))
