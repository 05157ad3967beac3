#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent and silent when everything is already present.
#   --cluster   also the Slurm daemons and munge, for the one-node cluster test
#               and the job-array script (scripts/slurm/submit.sh)
set -euo pipefail

cluster=false
for argument in "$@"; do
  case $argument in
    --cluster) cluster=true ;;
    *)
      echo "usage: scripts/install-deps.sh [--cluster]" >&2
      exit 2
      ;;
  esac
done

packages=(
  build-essential cmake pkg-config git help2man
  libopencv-dev libboost-dev libboost-filesystem-dev libboost-program-options-dev
  libzip-dev libssl-dev nlohmann-json3-dev libpugixml-dev
  libdnnl-dev ocl-icd-opencl-dev opencl-c-headers libomp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  xvfb xauth xdotool imagemagick ffmpeg python3
)
if $cluster; then
  packages+=(slurmctld slurmd slurm-client munge)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq >/dev/null
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
