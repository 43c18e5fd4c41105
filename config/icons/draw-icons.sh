#!/usr/bin/env bash
# Draws Kalvo PC's icons (a shield) with ImageMagick and writes every size the build uses:
# the PNGs, icon.ico (16, 24, 32, 48, 64, 256), icon.icns and the raw 32x32 RGBA window icon.
# Run it again after changing the drawing; its outputs are committed.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One master at 1024 px: a teal shield with a lighter inner face and a white check.
convert -size 1024x1024 xc:none \
  -fill '#0f766e' -draw "path 'M 512 64 L 880 192 L 880 480 C 880 720 720 880 512 960 C 304 880 144 720 144 480 L 144 192 Z'" \
  -fill '#14b8a6' -draw "path 'M 512 144 L 800 244 L 800 480 C 800 680 672 812 512 880 C 352 812 224 680 224 480 L 224 244 Z'" \
  -stroke white -strokewidth 88 -fill none -draw "stroke-linejoin round stroke-linecap round polyline 350,500 470,620 690,380" \
  "$work/master.png"

size() { convert "$work/master.png" -filter Lanczos -resize "$1x$1" -define png:color-type=6 "PNG32:$2"; }
size 32 32x32.png
size 128 128x128.png
size 256 128x128@2x.png
for s in 16 24 32 48 64 256; do size "$s" "$work/ico-$s.png"; done
convert "$work"/ico-{16,24,32,48,64,256}.png icon.ico
convert 32x32.png -depth 8 rgba:window-icon-32x32.rgba

# icon.icns: the 'icns' container around PNG entries (ic07 = 128 px, ic08 = 256 px).
python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]
entries = b""
for kind, path in ((b"ic07", "128x128.png"), (b"ic08", "128x128@2x.png")):
    data = open(path, "rb").read()
    entries += kind + struct.pack(">I", len(data) + 8) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(entries) + 8) + entries)
PY
