#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit and
# end-to-end tests, the one-node cluster test and the format check (g++ build),
# then the sanitizer and fuzz runs (clang build).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${POSE_JOBS:-2}

# The cluster test needs the Slurm daemons and munge.
scripts/install-deps.sh --cluster

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOSE_FUZZ=ON \
  -DPOSE_BUILD_TESTS=OFF -DPOSE_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"
ctest --test-dir build-fuzz --output-on-failure
