#!/usr/bin/env bash
# Checks the install tree (`cmake --install` into a scratch root) and the Debian packages built by
# `cpack -G DEB` into a scratch folder: brisvane (the app and brisvane-cli) and brisvane-practice (the
# service and its systemd unit); nothing is installed on the system.
# Usage: check-install-and-deb.sh <build-dir> "<program;program...>"  (the programs the build packages)
set -uo pipefail

build="$(cd "${1:?usage: check-install-and-deb.sh <build-dir> <programs>}" && pwd)" || exit 1
IFS=';' read -r -a programs <<<"${2:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Files every install holds, relative to the root, with the package that ships each and the pixel size
# for the theme icons.
expected_files() {
  cat <<'TABLE'
brisvane usr/share/applications/com.brisvane.app.desktop            -
brisvane usr/share/metainfo/com.brisvane.app.metainfo.xml           -
brisvane usr/share/doc/brisvane/copyright                           -
brisvane usr/share/doc/brisvane/changelog.gz                        -
brisvane usr/share/icons/hicolor/16x16/apps/com.brisvane.app.png    16
brisvane usr/share/icons/hicolor/32x32/apps/com.brisvane.app.png    32
brisvane usr/share/icons/hicolor/128x128/apps/com.brisvane.app.png  128
brisvane usr/share/icons/hicolor/256x256/apps/com.brisvane.app.png  256
TABLE
  for program in "${programs[@]}"; do
    package=brisvane
    [ "$program" = brisvane-practice ] && package=brisvane-practice
    echo "$package usr/bin/$program -"
    echo "$package usr/share/man/man1/$program.1.gz -"
    # The app's web-process module, beside the app.
    if [ "$program" = brisvane ]; then echo "brisvane usr/lib/brisvane/web-process/libbrisvane-bridge.so -"; fi
  done
  if has_service; then
    cat <<'TABLE'
brisvane-practice usr/share/doc/brisvane-practice/copyright                      -
brisvane-practice usr/share/doc/brisvane-practice/changelog.gz                   -
brisvane-practice usr/share/doc/brisvane-practice/deploy.md.gz                   -
brisvane-practice lib/systemd/system/brisvane-practice.service                   -
brisvane-practice usr/lib/sysusers.d/brisvane-practice.conf                      -
brisvane-practice etc/brisvane-practice/environment                              -
brisvane-practice usr/share/brisvane-practice/nginx/nginx-pass-through.conf      -
brisvane-practice usr/share/brisvane-practice/nginx/nginx-tls-termination.conf   -
TABLE
  fi
}
has_service() { [[ " ${programs[*]} " == *" brisvane-practice "* ]]; }

# --- cmake --install into a scratch root -------------------------------------------------------
# Through DESTDIR, as the service's files for /etc and /lib have absolute destinations; the listing's
# checker then reads <root> as a system's file tree.
root="$work/root"
prefix="$root/usr"
if out="$(DESTDIR="$root" cmake --install "$build" --prefix /usr 2>&1)"; then
  while read -r package path side; do
    [ -f "$root/$path" ] || { fail "install: $path is missing"; continue; }
    case "$path" in usr/bin/*) [ -x "$root/$path" ] || fail "install: $path is not executable" ;; esac
    if [ "$side" != - ]; then
      got="$(identify -format '%wx%h' "$root/$path")"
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
packages=(brisvane)
has_service && packages+=(brisvane-practice)
if ! out="$(cd "$work" && cpack -G DEB -B "$work/deb" --config "$build/CPackConfig.cmake" 2>&1)"; then
  fail "cpack failed: $out"
else
  # Each package's own fields: the package it suggests or the helpers its maintainer scripts run.
  while read -r package section relation want; do
    has_service || [ "$package" = brisvane ] || continue
    deb="$work/deb/${package}_0.1.0_amd64.deb"
    [ -f "$deb" ] || { fail "cpack made no ${deb##*/}: $(ls "$work/deb")"; continue; }
    while read -r field value; do
      got="$(dpkg-deb --field "$deb" "$field")"
      [ "$got" = "$value" ] || fail "$package: $field is '$got', expected '$value'"
    done <<FIELDS
Package       $package
Version       0.1.0
Architecture  amd64
Section       $section
Maintainer    The brisvane team <team@brisvane.example>
FIELDS
    relations="$(dpkg-deb --field "$deb" "$relation")"
    IFS=, read -r -a wanted <<<"$want"
    # The web view's library comes from the shell binary through dpkg-shlibdeps.
    [ "$package" = brisvane ] && [[ " ${programs[*]} " == *" brisvane "* ]] && [ "$relation" = Depends ] \
      && wanted+=(libwebkit2gtk-4.1-0 libgtk-3-0)
    for wanted_package in "${wanted[@]}"; do
      [[ ", $relations," == *", $wanted_package"[\ ,]* ]] || fail "$package: $relation lacks $wanted_package: $relations"
    done
  done <<'TABLE'
brisvane           education  Depends   libgl1-mesa-dri,fonts-dejavu-core,ca-certificates
brisvane           education  Suggests  brisvane-practice
brisvane-practice  net        Depends   init-system-helpers,libsqlite3-0,libpq5
TABLE
  for package in "${packages[@]}"; do
    deb="$work/deb/${package}_0.1.0_amd64.deb"
    [ -f "$deb" ] || continue
    contents="$(dpkg-deb --contents "$deb" | awk '{print $6}')"
    # Each file in its own package and in no other: a file in both would stop the second install.
    while read -r owner path side; do
      if [ "$owner" = "$package" ]; then
        grep -qxF "./$path" <<<"$contents" || fail "$package: ./$path is missing"
      else
        grep -qxF "./$path" <<<"$contents" && fail "$package: ./$path belongs to $owner"
      fi
    done < <(expected_files)
    # Debian's package checker: no error and no warning (overrides, each with its reason, ship in the
    # package under usr/share/lintian/overrides).
    out="$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1)" \
      || fail "$package: lintian reports:"$'\n'"$out"
  done
fi

[ "$failures" -eq 0 ] && echo "install and deb: all checks passed (programs: ${programs[*]:-none yet})"
exit $((failures > 0))
