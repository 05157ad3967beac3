#!/usr/bin/env bash
# Prints the peak resident memory of the runs whose memory matters: one video
# frame in the network at a time, two in flight, and --jobs 1, 2 and 4 on four
# shared pictures; each the median of three runs, in MiB.
#   scripts/memory-table.sh [POSE_DEMO]
# POSE_DEMO defaults to build/src/demo/pose_demo; the packed model and its keys
# are build/model.bin and build/model.keys (scripts/demo.sh makes them), the
# media ${POSE_SHARED_DIR:-../shared}/media.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
  echo "usage: scripts/memory-table.sh [POSE_DEMO]"
  echo "Prints the peak resident memory (MiB) of one and two frames in flight and of --jobs 1, 2 and 4."
  exit 0
fi
program=${1:-build/src/demo/pose_demo}
media=${POSE_SHARED_DIR:-../shared}/media
for needed in "$program" build/model.bin build/model.keys "$media/clip_store_aisle_3p.mp4"; do
  [[ -e $needed ]] || { echo "memory-table: $needed is missing (scripts/demo.sh makes the build and the model)" >&2; exit 2; }
done
command -v /usr/bin/time >/dev/null || { echo "memory-table: /usr/bin/time is missing (apt-get install time)" >&2; exit 2; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
run=("$program" --no-window --quiet --model build/model.bin --keys build/model.keys)
pictures=("$media"/img_astronaut_1p.png "$media"/img_classroom_4p_seated.png "$media"/img_group_3p_upperbody.png
  "$media"/img_store_aisle_3p_occl_edgecut.png)

# peak COMMAND...: the median peak of three runs, in MiB.
peak() {
  local runs=()
  for _ in 1 2 3; do
    rm -rf "$scratch/out"
    /usr/bin/time -o "$scratch/time" -f %M "$@" >/dev/null 2>"$scratch/stderr" ||
      { echo "memory-table: failed: $*" >&2; cat "$scratch/stderr" >&2; exit 1; }
    runs+=("$(tail -n 1 "$scratch/time")")
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p | awk '{ printf "%.0f", $1 / 1024 }'
}

cores=$(nproc)
one=$(peak "${run[@]}" --threads "$cores" --json "$scratch/j" "$media/clip_store_aisle_3p.mp4")
two=$(peak "${run[@]}" --json "$scratch/j" "$media/clip_store_aisle_3p.mp4")
echo "| run | peak MiB | ratio |"
echo "|---|---|---|"
echo "| aisle clip, one frame at a time (\`--threads $cores\`) | $one | |"
echo "| aisle clip, two frames in flight (the default) | $two | $(awk -v a="$two" -v b="$one" 'BEGIN { printf "%.2fx", a / b }') |"
first=
for jobs in 1 2 4; do
  value=$(peak "${run[@]}" --jobs "$jobs" --output-dir "$scratch/out" "${pictures[@]}")
  first=${first:-$value}
  echo "| four pictures, \`--jobs $jobs\` | $value | $(awk -v a="$value" -v b="$first" 'BEGIN { printf "%.2fx", a / b }') |"
done
