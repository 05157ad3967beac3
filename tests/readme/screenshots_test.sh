#!/usr/bin/env bash
# Makes the screenshots docs/drawing.md shows (scripts/screenshots.sh, on the shared media) into
# the build's screenshots/ folder and checks that each is a picture of its size with the drawing
# on it: the person colours of ids 1 to 3 (red, green, blue) in clearly more than a few pixels.
#   screenshots_test.sh SOURCE_DIR BUILD_DIR MODEL_DIR SHARED_DIR
set -euo pipefail
source_dir=$1 build=$2 model_dir=$3 shared=$4
out=$build/screenshots
rm -rf "$out"
POSE_SHARED_DIR=$shared POSE_DEMO=$build/src/demo/pose_demo POSE_SCREENSHOT_MODEL=$model_dir/model.bin \
  POSE_SCREENSHOT_KEYS=$model_dir/model.keys "$source_dir/scripts/screenshots.sh" "$out"
failed=0
for size in 480x270 1920x1080; do
  shot=$out/aisle_$size.png
  got=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$shot")
  if [[ $got != "$size" ]]; then
    echo "FAIL: $shot is $got, not $size" >&2
    failed=1
    continue
  fi
  # Pure person colours survive the PNG exactly; the clip itself has almost none of them.
  counts=$(ffmpeg -v error -i "$shot" -f rawvideo -pix_fmt rgb24 - | python3 -c '
import collections, sys
data = sys.stdin.buffer.read()
pixels = collections.Counter(data[i:i + 3] for i in range(0, len(data), 3))
print(" ".join(str(pixels[bytes(c)]) for c in ((255, 0, 0), (0, 255, 0), (0, 0, 255))))')
  read -r red green blue <<<"$counts"
  if ((red < 20 || green < 20 || blue < 20)); then
    echo "FAIL: $shot lacks the person colours of ids 1 to 3 (red $red, green $green, blue $blue pixels)" >&2
    failed=1
  fi
done
((failed == 0)) && echo "screenshots: $out/aisle_480x270.png, $out/aisle_1920x1080.png"
exit $failed
