#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent and silent when everything is already present.
#   --cluster   also the Slurm daemons and munge, for the one-node cluster test
#               and the job-array script (scripts/slurm/submit.sh); their services
#               are neither started nor enabled at boot (the test starts the daemons
#               itself, in the foreground, and stops them)
set -euo pipefail

cluster=false
for argument in "$@"; do
  case $argument in
    --cluster) cluster=true ;;
    -h | --help)
      echo "usage: scripts/install-deps.sh [--cluster]"
      echo "Installs the Debian packages the build, the tests and the demo need; --cluster adds Slurm and"
      echo "munge for the cluster test, their services neither started nor enabled."
      exit 0
      ;;
    *)
      echo "install-deps: unknown option $argument; usage: scripts/install-deps.sh [--cluster]" >&2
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
  xvfb xauth xdotool imagemagick ffmpeg python3 lintian time
  pybind11-dev python3-dev python3-pytest python3-numpy python3-opencv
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
# apt's and debconf's own lines (debconf: delaying package configuration, ...) go to a log,
# shown only when the installation fails.
log=$(mktemp "${TMPDIR:-/tmp}/install-deps.XXXXXX.log")
policy=/usr/sbin/policy-rc.d
own_policy=false
finish() {
  if $own_policy; then "${sudo_cmd[@]}" rm -f "$policy"; fi
  rm -f "$log"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# run_apt COMMAND...: quiet; on failure its output, then status 1.
run_apt() {
  if ! "${sudo_cmd[@]}" "$@" >>"$log" 2>&1; then
    echo "install-deps: failed: $*" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

# The cluster's daemons are only ever started by the cluster test, in the foreground: their
# packages are installed without starting a service, and the services they bring are left
# disabled at boot. Services of packages that were already installed are not touched.
services=()
for p in "${missing[@]}"; do
  case $p in munge | slurmd | slurmctld) services+=("$p") ;; esac
done
if ((${#services[@]})) && [[ ! -e $policy ]]; then
  printf '#!/bin/sh\n# install-deps: no service starts while the cluster packages are installed.\nexit 101\n' |
    "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 0755 "$policy"
  own_policy=true
fi

run_apt apt-get update -qq
run_apt apt-get install -y -qq --no-install-recommends "${missing[@]}"

for service in "${services[@]}"; do
  # Without a running systemd (a container), systemctl still edits the unit links offline.
  if [[ -d /run/systemd/system ]]; then
    run_apt systemctl disable --now --quiet "$service.service"
  else
    run_apt update-rc.d "$service" disable
    run_apt systemctl disable --quiet "$service.service"
  fi
done
