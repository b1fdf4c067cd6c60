#!/usr/bin/env bash
# Redraws the program icon in the sizes the desktop's icon theme uses (run by hand; needs imagemagick and the
# DejaVu fonts).  The build only installs the results.
set -euo pipefail
cd "$(dirname "$0")"
convert -size 256x256 xc:none -fill '#1e78d2' -draw "roundrectangle 8,8 247,247 40,40" \
  -fill white -draw "ellipse 128,116 92,70 0,360" -draw "polygon 70,160 58,222 122,176" \
  -fill '#1e78d2' -font DejaVu-Sans-Bold -pointsize 110 -gravity center -annotate +0-12 'Z' -strip zavchat-256.png
for size in 16 32 48 64 128; do
  convert zavchat-256.png -resize "${size}x${size}" -strip "zavchat-$size.png"
done
