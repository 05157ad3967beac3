# shellcheck shell=bash
# A one-node Slurm cluster inside one folder, for tests. Source this file, then:
#   cluster_start DIR   # munged, slurmctld and slurmd, all state in DIR; exports SLURM_CONF
#   cluster_stop        # stops what cluster_start started, by pid (safe to call twice)
# Needs root (slurmd launches the jobs; munged runs as the munge account) and the
# Debian packages slurmctld, slurmd, slurm-client and munge. Ports 6817/6818 unless
# CLUSTER_CTLD_PORT / CLUSTER_SLURMD_PORT say otherwise.

cluster_pids=()

cluster_log() { echo "cluster: $*" >&2; }

# Every daemon is started with a parent-death signal, so even a test killed
# without a chance to clean up (SIGKILL on a time-out) takes its daemons along.
#   cluster_spawn NAME [setpriv options] PROGRAM [arguments]
cluster_spawn() {
  local name=$1
  shift
  setpriv --pdeathsig TERM "$@" >>"$cluster_dir/log/$name.out" 2>&1 &
  cluster_pids+=($!)
}

cluster_start() {
  cluster_dir=$1
  mkdir -p "$cluster_dir"/{log,state,spool,run}
  # munged must reach its socket as the munge account: the folders on the way are
  # 0755 (munged refuses a socket folder of 0700).
  chmod 0755 "$cluster_dir"
  install -d -o munge -g munge -m 0755 "$cluster_dir/munge"
  if ! setpriv --reuid=munge --regid=munge --init-groups test -x "$cluster_dir/munge"; then
    cluster_log "the munge account cannot reach $cluster_dir: a folder on the way is closed to others"
    return 1
  fi
  install -d -o munge -g munge -m 0700 "$cluster_dir/munge/key" "$cluster_dir/munge/lib"
  mungekey -c -k "$cluster_dir/munge/key/munge.key" >/dev/null 2>&1
  chown munge:munge "$cluster_dir/munge/key/munge.key"
  chmod 0400 "$cluster_dir/munge/key/munge.key"
  local socket=$cluster_dir/munge/munge.socket
  cluster_spawn munged --reuid=munge --regid=munge --init-groups \
    munged -F --key-file="$cluster_dir/munge/key/munge.key" --socket="$socket" \
    --pid-file="$cluster_dir/munge/munged.pid" --log-file="$cluster_dir/munge/munged.log" \
    --seed-file="$cluster_dir/munge/lib/munged.seed"
  local i
  for ((i = 0; i < 100; i++)); do
    if munge -S "$socket" -n 2>/dev/null | unmunge -S "$socket" >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  if ((i == 100)); then
    cluster_log "munged did not start (see $cluster_dir/munge/munged.log)"
    return 1
  fi

  local memory
  memory=$(awk '/^MemTotal:/ {print int($2 / 1024 / 2)}' /proc/meminfo)
  export SLURM_CONF=$cluster_dir/slurm.conf
  cat >"$SLURM_CONF" <<EOF
ClusterName=onenode
SlurmctldHost=localhost
SlurmctldPort=${CLUSTER_CTLD_PORT:-6817}
SlurmdPort=${CLUSTER_SLURMD_PORT:-6818}
SlurmUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
StateSaveLocation=$cluster_dir/state
SlurmdSpoolDir=$cluster_dir/spool
SlurmctldPidFile=$cluster_dir/run/slurmctld.pid
SlurmdPidFile=$cluster_dir/run/slurmd.pid
SlurmctldLogFile=$cluster_dir/log/slurmctld.log
SlurmdLogFile=$cluster_dir/log/slurmd.log
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=$memory State=UNKNOWN
PartitionName=debug Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
  cluster_spawn slurmctld slurmctld -D -f "$SLURM_CONF"
  cluster_spawn slurmd slurmd -D -f "$SLURM_CONF" -N localhost
  for ((i = 0; i < 300; i++)); do
    if [[ $(sinfo -h -N -o '%t' 2>/dev/null) == idle ]]; then return 0; fi
    sleep 0.1
  done
  cluster_log "the node did not become idle (logs in $cluster_dir/log)"
  return 1
}

# The daemons and the job steps slurmd forked, by pid.
cluster_processes() {
  local pid child
  for pid in "$@"; do
    kill -0 "$pid" 2>/dev/null || continue
    for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do cluster_processes "$child"; done
    echo "$pid"
  done
}

cluster_stop() {
  ((${#cluster_pids[@]})) || return 0
  # Job steps run outside slurmd's process tree: cancel the jobs first, so no
  # task outlives the cluster.
  if [[ -n $(squeue -h -o %A 2>/dev/null) ]]; then
    scancel --full -u "$(id -un)" 2>/dev/null || true
    local wait
    for ((wait = 0; wait < 100; wait++)); do
      [[ -z $(squeue -h -o %A 2>/dev/null) ]] && break
      sleep 0.1
    done
  fi
  local pids
  pids=$(cluster_processes "${cluster_pids[@]}")
  if [[ -n $pids ]]; then
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    local i pid alive
    for ((i = 0; i < 50; i++)); do
      alive=()
      for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive+=("$pid"); done
      ((${#alive[@]})) || break
      sleep 0.1
    done
    ((${#alive[@]})) && kill -KILL "${alive[@]}" 2>/dev/null
    for pid in "${cluster_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  fi
  cluster_pids=()
}
