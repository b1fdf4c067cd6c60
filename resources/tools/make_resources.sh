#!/usr/bin/env bash
# Regenerates the picture and sound resources kept in resources/ (run by hand; needs fonts-noto-color-emoji,
# imagemagick, qt6-base-dev and python3).  The build only copies the results.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
res=$(dirname "$here")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Emoticons: rendered from the emoji font, flattened on white (the chat viewer's background) and saved as GIF.
g++ -std=c++20 -fPIC -O1 "$here/render_emotions.cpp" $(pkg-config --cflags --libs Qt6Gui) -o "$work/render"
QT_QPA_PLATFORM=offscreen "$work/render" "$work/png"
for kind in Emotion Emotion3D; do
  mkdir -p "$res/picture/$kind"
  rm -f "$res/picture/$kind"/*.gif
  for png in "$work/png/$kind"/*.png; do
    convert "$png" -background white -alpha remove -alpha off "$res/picture/$kind/$(basename "${png%.png}").gif"
  done
done
cp /usr/share/doc/fonts-noto-color-emoji/copyright "$res/picture/NOTO-EMOJI-COPYRIGHT"

# Sign-in animation: eight frames of a turning ring of dots.
frames=()
for i in $(seq 0 7); do
  args=()
  for j in $(seq 0 7); do
    angle=$(python3 -c "import math; print(math.radians($j*45))")
    x=$(python3 -c "import math; print(round(24+15*math.cos($angle)))")
    y=$(python3 -c "import math; print(round(24+15*math.sin($angle)))")
    shade=$(( (j - i + 8) % 8 ))
    grey=$(( 40 + shade * 26 ))
    args+=(-fill "rgb($grey,$((grey+30>255?255:grey+30)),255)" -draw "circle $x,$y $((x+4)),$y")
  done
  convert -size 48x48 xc:white "${args[@]}" "$work/frame$i.gif"
  frames+=("$work/frame$i.gif")
done
mkdir -p "$res/Picture"
convert -delay 10 -loop 0 "${frames[@]}" "$res/Picture/login.gif"

# The main window's pictures (heads, marks, diamonds, crowd and room images, tray, left bar, welcome picture).
g++ -std=c++20 -fPIC -O1 "$here/render_skin.cpp" $(pkg-config --cflags --libs Qt6Gui) -o "$work/skin"
QT_QPA_PLATFORM=offscreen "$work/skin" "$res"
convert "$res/Picture/pic/imgGuangao.png" "$res/Picture/pic/imgGuangao.gif" && rm "$res/Picture/pic/imgGuangao.png"
for icon in File FileClose; do
  convert "$res/Images/$icon.png" "$res/Images/$icon.gif" && rm "$res/Images/$icon.png"
done

# Notification sounds.
mkdir -p "$res/Music"
python3 "$here/make_sounds.py" "$res/Music"
