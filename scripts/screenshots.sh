#!/usr/bin/env bash
# Makes the drawing's screenshots from the shared store aisle clip, at its own 480x270 and
# scaled to 1920x1080: pose_demo headless with the memory tracker and --output-video, then the
# 50th frame of each video as a PNG. They are derived from the shared media and stay out of
# the repository (docs/drawing.md shows them from build/screenshots/).
#   scripts/screenshots.sh [OUTDIR]    (default build/screenshots; needs the build, build/model.bin
#                                       and build/model.keys of scripts/demo.sh, and ffmpeg)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
  echo "usage: scripts/screenshots.sh [OUTDIR]"
  echo "Writes OUTDIR/aisle_480x270.png and OUTDIR/aisle_1920x1080.png (default build/screenshots)."
  exit 0
fi
out=${1:-$root/build/screenshots}
shared=${POSE_SHARED_DIR:-$root/../shared}
demo=${POSE_DEMO:-$root/build/src/demo/pose_demo}
model=${POSE_SCREENSHOT_MODEL:-$root/build/model.bin}
keys=${POSE_SCREENSHOT_KEYS:-$root/build/model.keys}
clip=$shared/media/clip_store_aisle_3p.mp4
frame=50

for needed in "$demo" "$model" "$keys" "$clip"; do
  [[ -e $needed ]] || { echo "screenshots: $needed is missing; run scripts/demo.sh first" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "screenshots: ffmpeg is missing; run scripts/install-deps.sh" >&2; exit 1; }

mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -y -i "$clip" -vf scale=1920:1080 -c:v libx264 -preset ultrafast "$work/aisle_1920x1080.mp4"
cp "$clip" "$work/aisle_480x270.mp4"
for size in 480x270 1920x1080; do
  "$demo" --no-window --quiet --model "$model" --keys "$keys" --tracker memory --max-frames "$frame" \
    --output-video "$work/drawn_$size.mp4" "$work/aisle_$size.mp4"
  ffmpeg -v error -y -i "$work/drawn_$size.mp4" -vf "select=eq(n\,$((frame - 1)))" -frames:v 1 "$out/aisle_$size.png"
done
echo "screenshots: $out/aisle_480x270.png $out/aisle_1920x1080.png"
