#!/usr/bin/env bash
# Installs what is missing, builds, prepares the enciphered model, then runs the
# demo on a video: in the window when there is a display, else headless with a
# written video, JSON Lines and the timing table.
#   scripts/demo.sh [VIDEO] [extra pose_demo options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
shared=${POSE_SHARED_DIR:-$root/../shared}
ir_dir=${POSE_IR_DIR:-$shared/models/human-pose-estimation-0001/FP16-INT8}
video=${1:-$shared/media/clip_store_aisle_3p.mp4}
shift $(( $# > 0 ? 1 : 0 ))

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"${POSE_JOBS:-2}" --target pose_demo pose_model_tool

# The deployment's keys and packed network: made once, kept beside the build.
model=build/model.bin
keys=build/model.keys
if [[ ! -f $model || ! -f $keys ]]; then
  POSE_IR_DIR=$ir_dir cmake -DWORK="$root/build" -DTOOL="$root/build/tools/pose_model_tool" -DSHARED="$shared" \
    -P scripts/prepare_model.cmake
fi

if [[ -n ${DISPLAY:-} ]]; then
  exec build/src/demo/pose_demo --model "$model" --keys "$keys" "$video" "$@"
fi
build/src/demo/pose_demo --no-window --model "$model" --keys "$keys" "$video" \
  --output-video build/out.mp4 --json build/out.jsonl --profile "$@"
echo "demo: wrote $root/build/out.mp4 and $root/build/out.jsonl" >&2
