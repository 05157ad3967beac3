#!/usr/bin/env bash
# Installs what is missing, builds, prepares the enciphered model, then runs the
# demo on a video: in the window when there is a display, else headless with a
# written video, JSON Lines and the timing table.
#   scripts/demo.sh [VIDEO] [extra pose_demo options...]
# VIDEO and the options' paths are the caller's, relative to the caller's folder; an
# option given here replaces the script's own (--json, --output-video, --model, ...).
# The build is quiet: its output goes to build/demo-build.log, shown when it fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
shared=${POSE_SHARED_DIR:-$root/../shared}
ir_dir=${POSE_IR_DIR:-$shared/models/human-pose-estimation-0001/FP16-INT8}
video=$shared/media/clip_store_aisle_3p.mp4
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
  echo "usage: scripts/demo.sh [VIDEO] [pose_demo options...]"
  echo "Installs, builds and packs the model once, then runs pose_demo on VIDEO (default: the store aisle"
  echo "clip): in the window with a display, else headless into build/out.mp4 and build/out.jsonl."
  echo "The options are pose_demo's (build/src/demo/pose_demo --help after the first run)."
  exit 0
fi
if [[ $# -gt 0 && $1 != -* ]]; then
  video=$1
  shift
fi

(cd "$root" && scripts/install-deps.sh)
build=$root/build
log=$build/demo-build.log
mkdir -p "$build"
: >"$log"
# run_logged COMMAND...: output to the log, shown with its path when the command fails.
run_logged() {
  if ! "$@" >>"$log" 2>&1; then
    echo "demo: failed: $*" >&2
    tail -n 40 "$log" >&2
    echo "demo: the whole output is in $log" >&2
    exit 1
  fi
}
# Configured once; the build itself reruns CMake when a CMake file changes. A build
# configured before help2man was installed is configured again to get the manual pages.
if [[ ! -f $build/CMakeCache.txt ]] || ! grep -q '^POSE_HELP2MAN:FILEPATH=/' "$build/CMakeCache.txt"; then
  run_logged cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
fi
targets=(pose_demo pose_model_tool)
if grep -q '^POSE_HELP2MAN:FILEPATH=/' "$build/CMakeCache.txt"; then
  targets+=(man_pages)
fi
run_logged cmake --build "$build" -j"${POSE_JOBS:-2}" --target "${targets[@]}"

# The deployment's keys and packed network: made once, kept beside the build.
model=$build/model.bin
keys=$build/model.keys
if [[ ! -f $model || ! -f $keys ]]; then
  POSE_IR_DIR=$ir_dir run_logged cmake -DWORK="$build" -DTOOL="$build/tools/pose_model_tool" -DSHARED="$shared" \
    -P "$root/scripts/prepare_model.cmake"
fi

# The script's options, each left out when the caller gives it.
given() {
  local name=$1 argument
  for argument in "${extra[@]}"; do
    [[ $argument == "$name" || $argument == "$name="* ]] && return 0
  done
  return 1
}
extra=("$@")
defaults=()
given --model || defaults+=(--model "$model")
given --keys || defaults+=(--keys "$keys")

if [[ -n ${DISPLAY:-} ]]; then
  exec "$build/src/demo/pose_demo" "${defaults[@]}" "$video" "$@"
fi
wrote=()
given --output-video || { defaults+=(--output-video "$build/out.mp4") && wrote+=("$build/out.mp4"); }
given --json || { defaults+=(--json "$build/out.jsonl") && wrote+=("$build/out.jsonl"); }
given --profile || defaults+=(--profile)
given --no-window || defaults+=(--no-window)
"$build/src/demo/pose_demo" "${defaults[@]}" "$video" "$@"
if [[ ${#wrote[@]} -gt 0 ]]; then
  echo "demo: wrote ${wrote[*]}" >&2
fi
