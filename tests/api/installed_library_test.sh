#!/usr/bin/env bash
# Installs this build into a folder of its own (cmake --install --prefix), then builds the consumer example
# against that tree twice, through find_package(PoseDemo) and through pkg-config, and checks that both find the
# people pose_demo --json finds on a shared picture and a shared clip; and that the installed Python module
# imports from that tree.
#   installed_library_test.sh SOURCE_DIR BUILD_DIR MODEL_DIR SHARED_DIR WORK PYTHON
set -euo pipefail
source_dir=$1 build=$2 model_dir=$3 shared=$4 work=$5 python=$6
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
model=$model_dir/model.bin keys=$model_dir/model.keys
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "cmake --install"; }
libdir=$(dirname "$(find "$prefix" -name 'libpose_demo.so' | head -n 1)")
[[ -f $libdir/libpose_demo.so ]] || fail "no libpose_demo.so installed"
for file in "$prefix/include/pose_demo/estimator.hpp" "$libdir/cmake/PoseDemo/PoseDemoConfig.cmake" \
  "$libdir/pkgconfig/pose_demo.pc"; do
  [[ -f $file ]] || fail "not installed: $file"
done

# Through the CMake package.
cmake -S "$source_dir/examples/pose_consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "find_package(PoseDemo)"; }
cmake --build "$work/cmake-consumer" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "building the consumer"; }
# Through pkg-config.
# shellcheck disable=SC2046 # the flags are words
c++ -std=c++17 -O2 "$source_dir/examples/pose_consumer/main.cpp" -o "$work/pkg-config-consumer" \
  $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs pose_demo opencv4) ||
  fail "building the consumer with pkg-config"

# The program's joints as the consumer prints them: FRAME ID TYPE X Y.
expected_lines() {
  "$python" -c '
import json, sys
for frame, line in enumerate(open(sys.argv[1])):
    for person in json.loads(line)["people"]:
        for joint in person["keypoints"]:
            print(frame, person["id"], joint["type"], joint["x"], joint["y"])' "$1"
}

for input in "$shared/media/img_classroom_4p_seated.png" "$shared/media/clip_corridor_walk_2p.mp4"; do
  name=$(basename "$input")
  if [[ $input == *.png ]]; then source=(--image "$input"); else source=("$input"); fi
  "$build/src/demo/pose_demo" --no-window --quiet --model "$model" --keys "$keys" --json "$work/$name.jsonl" \
    "${source[@]}"
  expected_lines "$work/$name.jsonl" >"$work/$name.expected"
  [[ -s $work/$name.expected ]] || fail "the program found nobody in $name: the case tells nothing"
  for consumer in "$work/cmake-consumer/pose_consumer" "$work/pkg-config-consumer"; do
    LD_LIBRARY_PATH=$libdir "$consumer" "$model" "$keys" "$input" >"$work/$name.found" ||
      fail "$consumer failed on $name"
    diff -q "$work/$name.expected" "$work/$name.found" >/dev/null ||
      fail "$consumer does not find the program's people in $name: $(diff "$work/$name.expected" "$work/$name.found" | head -5)"
  done
done
# The consumer's libraries are the installed ones, not the build's.
LD_LIBRARY_PATH=$libdir ldd "$work/cmake-consumer/pose_consumer" | grep -q "$libdir/libpose_demo.so" ||
  fail "the consumer does not load the installed library"

# The Python module from the installed tree.
module_dir=$(dirname "$(find "$prefix" -name 'pose_demo.cpython-*.so' | head -n 1)")
found=$(cd "$work" && PYTHONPATH=$module_dir "$python" -c 'import pose_demo; print(pose_demo.__file__)') ||
  fail "import pose_demo from the installed tree"
[[ $found == "$module_dir"/* ]] || fail "import pose_demo found $found, not the installed module"
echo "installed, built two consumers, same people as pose_demo; the module imports from $module_dir"
