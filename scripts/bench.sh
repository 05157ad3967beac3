#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs each one, printing its table: the
# network against its float yardstick, the skeleton assembly and the letterbox.
#   scripts/bench.sh [extra Google Benchmark options...]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${POSE_JOBS:-2}
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
  echo "usage: scripts/bench.sh [Google Benchmark options...]"
  echo "Builds the benchmarks (Release) and runs each one, printing its table."
  exit 0
fi

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPOSE_BUILD_BENCH=ON >/dev/null
benches=()
for source in bench/*_bench.cpp; do
  benches+=("$(basename "$source" .cpp)")
done
cmake --build build -j"$jobs" --target "${benches[@]}"

for bench in "${benches[@]}"; do
  echo "== $bench"
  build/bench/"$bench" "$@"
done
