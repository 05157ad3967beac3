#!/usr/bin/env bash
# Runs every fenced block opened with ```sh runnable in the README and the pages of docs/, as
# written, and checks that it succeeds; first checks that every link between those pages leads
# somewhere. Each block runs in a fresh folder laid out like a checkout after scripts/demo.sh:
# build/ holds this build's programs and the packed model with its keys, ../shared is the shared
# folder, HOME is the folder's own (an install to ~/.local stays inside it), the built programs
# are on PATH, and the example names the README uses are the shared media below. A block that
# makes its own keys (keygen) starts without model.bin and model.keys.
#   readme_examples_test.sh SOURCE_DIR BUILD_DIR MODEL_DIR SHARED_DIR WORK
set -euo pipefail
source_dir=$1 build=$2 model_dir=$3 shared=$4 work=$5
pages=("$source_dir/README.md" "$source_dir"/docs/*.md)
media=$shared/media
ir=${POSE_IR_DIR:-$shared/models/human-pose-estimation-0001/FP16-INT8}
ir_xml=$(find "$ir" -maxdepth 1 -name '*.xml' | sort | head -n 1)
[[ -n $ir_xml ]] || { echo "FAIL: no network description in $ir" >&2; exit 1; }

# The README's example names and the shared files that stand in for them.
examples=(
  "recording.mp4 $media/clip_store_aisle_3p.mp4"
  "crowd_far_away.mp4 $media/clip_group_3p_upperbody.mp4"
  "extra_clip.mp4 $media/clip_corridor_walk_2p.mp4"
  "meeting.png $media/img_group_3p_upperbody.png"
  "photo.png $media/img_astronaut_1p.png"
  "val2017/000000397133.jpg $media/img_classroom_4p_seated.png"
  "val2017/000000000785.jpg $media/img_worker_backview_1p.png"
  "recordings/entrance.mp4 $media/clip_worker_walk_1p.mp4"
  "recordings/lobby.png $media/img_classroom_4p_seated.png"
  "net.xml $ir_xml"
  "net.bin ${ir_xml%.xml}.bin"
)

# prepare FOLDER BLOCK_FILE: the checkout-like folder a block runs in.
prepare() {
  local dir=$1 block=$2
  mkdir -p "$dir/build" "$dir/home"
  ln -s "$shared" "$(dirname "$dir")/shared"
  for entry in "$build"/*; do
    case $(basename "$entry") in model.bin | model.keys) ;; *) ln -s "$entry" "$dir/build/" ;; esac
  done
  ln -s "$model_dir/model.bin" "$dir/build/model.bin"
  ln -s "$model_dir/model.keys" "$dir/build/model.keys"
  if ! grep -q keygen "$block"; then
    ln -s "$model_dir/model.bin" "$dir/model.bin"
    ln -s "$model_dir/model.keys" "$dir/model.keys"
  fi
  local pair name target
  for pair in "${examples[@]}"; do
    read -r name target <<<"$pair"
    mkdir -p "$(dirname "$dir/$name")"
    ln -s "$target" "$dir/$name"
  done
}

rm -rf "$work"
mkdir -p "$work"

failed=0
python3 "$(dirname "$0")/check_links.py" "$source_dir" "${pages[@]}" || failed=1

# Split the pages into their runnable blocks, numbered in order, each remembering its page and line.
for page in "${pages[@]}"; do
  awk -v out="$work" -v page="${page#"$source_dir"/}" -v first="$(find "$work" -name 'block*.sh' | wc -l)" '
    /^```sh runnable[ \t]*$/ { n++; file = sprintf("%s/block%03d.sh", out, first + n); inside = 1
                               printf "# %s line %d\n", page, FNR > file; next }
    inside && /^```/ { inside = 0; close(file); next }
    inside { print > file }
  ' "$page"
done

blocks=("$work"/block*.sh)
[[ -f ${blocks[0]} ]] || { echo "FAIL: no page has a runnable block" >&2; exit 1; }
for block in "${blocks[@]}"; do
  name=$(basename "$block" .sh)
  dir=$work/$name/checkout
  prepare "$dir" "$block"
  if (cd "$dir" && HOME=$dir/home PATH="$dir/build/src/demo:$dir/build/tools:$PATH" \
    bash -euo pipefail "$block") >"$work/$name.log" 2>&1; then
    echo "passed: $name ($(head -n 1 "$block" | cut -c3-))"
  else
    failed=1
    echo "FAIL: $name ($(head -n 1 "$block" | cut -c3-)):" >&2
    sed 's/^/    /' "$block" >&2
    echo "  its output:" >&2
    tail -n 20 "$work/$name.log" | sed 's/^/    /' >&2
  fi
done
exit $failed
