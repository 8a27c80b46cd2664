#!/usr/bin/env bash
# Checks the application's identity files: the icons made from icons/brisvane.svg, the desktop entry
# and the software-centre listing. Usage: check-identity-files.sh <source-root>
set -uo pipefail

root="${1:?usage: check-identity-files.sh <source-root>}"
icons="$root/icons"
desktop="$root/packaging/com.brisvane.app.desktop"
metainfo="$root/packaging/com.brisvane.app.metainfo.xml"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Unsigned little-endian integer of <bytes> bytes at <offset> in <file>.
le() { od -An -tu"$3" -j "$2" -N "$3" --endian=little "$1" | tr -d ' '; }
byte() { od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' '; }

# --- icon images: format, size, 8 bits a channel with alpha -------------------------------------
while read -r file want; do
  got="$(identify -format '%m %w %h %z %[channels]' "$icons/$file" 2>&1)"
  [ "$got" = "$want" ] || fail "$file: identify says '$got', expected '$want'"
done <<'TABLE'
16x16.png       PNG 16 16 8 srgba
32x32.png       PNG 32 32 8 srgba
128x128.png     PNG 128 128 8 srgba
128x128@2x.png  PNG 256 256 8 srgba
TABLE

# --- icon.ico: exactly the 16, 32, 128 and 256 px images, each at 32 bits per pixel --------------
ico="$icons/icon.ico"
[ "$(le "$ico" 2 2)" = 1 ] || fail "icon.ico: not an icon file (type $(le "$ico" 2 2))"
count="$(le "$ico" 4 2)"
[ "$count" = 4 ] || fail "icon.ico: holds $count images, expected 4"
sizes=()
for ((i = 0; i < count; i++)); do
  entry=$((6 + 16 * i))
  side="$(byte "$ico" "$entry")"; [ "$side" = 0 ] && side=256   # 0 stands for 256 in the directory
  sizes+=("$side")
  data="$(le "$ico" $((entry + 12)) 4)"
  if [ "$(od -An -c -j $((data + 1)) -N 3 "$ico" | tr -d ' ')" = PNG ]; then
    # PNG-coded image: 8-bit depth and colour type 6 (RGBA) make 32 bits per pixel.
    bits="$(byte "$ico" $((data + 24)))/$(byte "$ico" $((data + 25)))"
    [ "$bits" = 8/6 ] || fail "icon.ico: ${side} px PNG image has depth/colour type $bits, expected 8/6"
  else
    bits="$(le "$ico" $((data + 14)) 2)"   # BITMAPINFOHEADER.biBitCount
    [ "$bits" = 32 ] || fail "icon.ico: ${side} px bitmap has $bits bits per pixel, expected 32"
  fi
done
[ "${sizes[*]}" = "16 32 128 256" ] || fail "icon.ico: image sizes '${sizes[*]}', expected '16 32 128 256'"

# --- icon.icns: readable, with the 16, 32, 128 and 256 px images -------------------------------
listing="$(icns2png -l "$icons/icon.icns" 2>&1)" || fail "icon.icns: icns2png cannot read it: $listing"
for side in 16 32 128 256; do
  grep -q " ${side}x${side} 32-bit icon" <<<"$listing" || fail "icon.icns: no ${side}x${side} 32-bit image"
done

# --- window-icon-16.rgba: 1024 raw bytes, the 16 px icon's pixels in RGBA row order ---------------
rgba="$icons/window-icon-16.rgba"
[ "$(stat -c %s "$rgba")" = 1024 ] || fail "window-icon-16.rgba: $(stat -c %s "$rgba") bytes, expected 1024"
convert "$icons/16x16.png" -depth 8 rgba:"$work/from-png.rgba"
cmp -s "$work/from-png.rgba" "$rgba" || fail "window-icon-16.rgba: differs from the pixels of 16x16.png"
# Corner outside the rounded square is clear, the middle is opaque: catches a dropped alpha channel.
[ "$(byte "$rgba" 3)" = 0 ] || fail "window-icon-16.rgba: top-left pixel is not transparent"
[ "$(byte "$rgba" $(((8 * 16 + 8) * 4 + 3)))" = 255 ] || fail "window-icon-16.rgba: middle pixel is not opaque"

# --- the committed icons are what the drawing makes today --------------------------------------
# Pixels, not bytes, are compared, so another encoder version's output still passes.
if "$root/scripts/make-icons.sh" "$work/fresh" >/dev/null; then
  for file in 16x16.png 32x32.png 128x128.png 128x128@2x.png; do
    diff="$(compare -metric AE -fuzz 1% "$icons/$file" "$work/fresh/$file" null: 2>&1)"
    [ "$diff" = 0 ] || fail "$file: $diff pixels differ from icons/brisvane.svg: run scripts/make-icons.sh"
  done
  diff="$(compare -metric AE -fuzz 1% -size 16x16 -depth 8 rgba:"$rgba" rgba:"$work/fresh/window-icon-16.rgba" null: 2>&1)"
  [ "$diff" = 0 ] || fail "window-icon-16.rgba: $diff pixels differ from icons/brisvane.svg: run scripts/make-icons.sh"
else
  fail "scripts/make-icons.sh failed"
fi

# --- desktop entry ----------------------------------------------------------------------------
out="$(desktop-file-validate "$desktop" 2>&1)" || fail "desktop entry: $out"
[ -z "$out" ] || fail "desktop entry: desktop-file-validate warns: $out"
while IFS='=' read -r key want; do
  got="$(grep -m1 "^$key=" "$desktop" | cut -d= -f2-)"
  [ "$got" = "$want" ] || fail "desktop entry: $key is '$got', expected '$want'"
done <<'TABLE'
Name=brisvane
Exec=brisvane
Icon=com.brisvane.app
Categories=Education;Math;
Terminal=false
StartupWMClass=com.brisvane.app
TABLE

# --- software-centre listing ------------------------------------------------------------------
out="$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1)" || fail "metainfo: $out"
version="$(sed -n 's/^project(brisvane VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
while read -r label pattern; do
  grep -q "$pattern" "$metainfo" || fail "metainfo: no $label ($pattern)"
done <<TABLE
id                <id>com.brisvane.app</id>
launchable        <launchable type="desktop-id">com.brisvane.app.desktop</launchable>
project-license   <project_license>MIT</project_license>
release           <release version="$version"
content-rating    <content_rating type="oars-1.1"
TABLE

[ "$failures" -eq 0 ] && echo "identity files: all checks passed"
exit $((failures > 0))
