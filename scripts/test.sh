#!/usr/bin/env bash
# Installs what is missing, builds what the tests run and runs every test: the unit
# and end-to-end tests, the one-node cluster test and the format check (g++ build),
# then the sanitizer and fuzz runs (clang build).
# Prints the failures first, then one line per suite; the whole output of each
# build and test run goes to a log whose path is printed when something fails.
#   scripts/test.sh [--cluster]
# The cluster test runs where Slurm and munge are installed and is skipped elsewhere;
# --cluster installs them (their services neither started nor enabled) and makes the
# cluster test a must: a skip is then a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${POSE_JOBS:-2}
started=$SECONDS

deps=()
for argument in "$@"; do
  case $argument in
    --cluster)
      deps=(--cluster)
      export POSE_CLUSTER_TEST=required
      ;;
    -h | --help)
      echo "usage: scripts/test.sh [--cluster]"
      echo "Installs what is missing, builds and runs every test; --cluster also installs Slurm and munge"
      echo "(their services neither started nor enabled) and makes the cluster test a must."
      exit 0
      ;;
    *)
      echo "test: unknown option $argument; usage: scripts/test.sh [--cluster]" >&2
      exit 2
      ;;
  esac
done
scripts/install-deps.sh "${deps[@]}"

# run_logged LOG COMMAND...: appends the command's output to LOG; on failure shows its end.
run_logged() {
  local log=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    echo "test: failed: $*" >&2
    tail -n 40 "$log" >&2
    echo "test: the whole output is in $log" >&2
    exit 1
  fi
}

# run_suite NAME BUILD_DIR [CMAKE OPTIONS...]: configures, builds the programs CTest runs and runs them.
failed=0
run_suite() {
  local name=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  local log=$root/$dir/test.log
  : >"$log"
  local step=$SECONDS
  run_logged "$log" cmake -S . -B "$dir" "$@"
  run_logged "$log" cmake --build "$dir" -j"$jobs" --target test_programs
  local built=$((SECONDS - step))
  rm -f "$dir/ctest.junit.xml"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --output-junit "$root/$dir/ctest.junit.xml" \
    >>"$log" 2>&1 || true
  echo "== $name: built in ${built} s, tests ran in $((SECONDS - step - built)) s"
  if ! python3 scripts/test_summary.py "$dir" "$dir/ctest.junit.xml"; then
    echo "test: the whole output is in $log" >&2
    failed=1
  fi
}

run_suite "g++ build: unit and end-to-end tests" build -DCMAKE_BUILD_TYPE=Release
CC=clang CXX=clang++ run_suite "clang build: sanitizer and fuzz runs" build-fuzz \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOSE_FUZZ=ON -DPOSE_BUILD_TESTS=OFF -DPOSE_BUILD_BENCH=OFF

elapsed=$((SECONDS - started))
if [[ $failed -ne 0 ]]; then
  echo "test: FAILED after $((elapsed / 60)) min $((elapsed % 60)) s" >&2
  exit 1
fi
echo "test: all passed in $((elapsed / 60)) min $((elapsed % 60)) s"
