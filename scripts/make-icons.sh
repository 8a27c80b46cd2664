#!/usr/bin/env bash
# Remakes every icon file from the one logo drawing, icons/brisvane.svg.
# The results are committed, so a build needs none of these tools; run this after changing the drawing.
# Usage: scripts/make-icons.sh [output-dir]   (default: icons/ beside the drawing)
# Needs rsvg-convert (librsvg2-bin), png2icns (icnsutils) and convert (ImageMagick).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
svg="$root/icons/brisvane.svg"
out="${1:-$root/icons}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

for tool in rsvg-convert png2icns convert; do
  command -v "$tool" >/dev/null || { echo "make-icons: $tool is missing (run scripts/install-deps.sh)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One render per size straight from the drawing: scaling a large render down blurs the small ones.
for n in 16 32 128 256 512; do
  rsvg-convert --width "$n" --height "$n" --format png "$svg" --output "$work/$n.png"
done

# The theme and window-list icons, named by the size they are shown at.
cp "$work/16.png" "$out/16x16.png"
cp "$work/32.png" "$out/32x32.png"
cp "$work/128.png" "$out/128x128.png"
cp "$work/256.png" "$out/128x128@2x.png"

# Apple icon set; png2icns picks each image's slot from its size.
png2icns "$out/icon.icns" "$work/16.png" "$work/32.png" "$work/128.png" "$work/256.png" "$work/512.png" >/dev/null

# Windows icon group: four images, each kept at 32 bits per pixel (8-bit RGB plus alpha).
convert "$work/16.png" "$work/32.png" "$work/128.png" "$work/256.png" \
  -alpha set -define bmp:format=bmp4 "$out/icon.ico"

# The default window icon as raw pixels: 16 x 16, RGBA, 8 bits a channel, rows top to bottom,
# straight (not premultiplied) alpha: exactly 1024 bytes.
convert "$work/16.png" -alpha set -depth 8 "rgba:$out/window-icon-16.rgba"
size="$(stat -c %s "$out/window-icon-16.rgba")"
[ "$size" -eq 1024 ] || { echo "make-icons: window-icon-16.rgba is $size bytes, expected 1024" >&2; exit 1; }

echo "make-icons: wrote 16x16.png 32x32.png 128x128.png 128x128@2x.png icon.icns icon.ico window-icon-16.rgba in $out"
