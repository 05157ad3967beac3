#!/usr/bin/env bash
# Runs pose_demo over a list of recordings as one Slurm job array, then writes
# OUTDIR/summary.tsv from a job that waits for the array.
#
#   scripts/slurm/submit.sh LIST OUTDIR [--tasks N] [--cpus N] [--wait] [-- pose_demo options]
#
# LIST has one input a line (blank lines and lines starting with # are skipped);
# a folder stands for its pictures and videos, in name order, not recursive, as
# pose_demo itself opens it up (asked with --list-inputs). Inputs reach pose_demo
# after --, so a name that starts with - is never taken for an option, and are
# carried NUL-separated, so a line break inside a name in a folder stays one name.
# The pose_demo options are checked by pose_demo's own parser at submission
# (whole option names only, never abbreviations).
# Each of the N array tasks runs `pose_demo --no-window --output-dir OUTDIR` on
# its share of the inputs, one input per CPU Slurm gives the task at once
# (--jobs), each on one engine thread (--threads 1).
# Inputs whose outputs are already in OUTDIR are skipped, so submitting the same
# list again finishes a preempted or failed run. --wait returns when the summary
# is written: status 0 when every input is done, else 1.
#
# Environment: POSE_DEMO (the program; default pose_demo on PATH, else this
# checkout's build), POSE_MODEL_KEYS (the key file when the options give no
# --keys), SBATCH_PARTITION, SBATCH_TIMELIMIT, SBATCH_ACCOUNT, ... (read by sbatch).
# Submit from a folder on the shared filesystem: the jobs run there, so relative
# paths in LIST and in the options mean the same on every node.
#
# The same file is the job script of the tasks (--run-task) and of the summary
# (--summarize): the jobs carry no other file and no key material, only paths.
set -euo pipefail

prog=submit
die() {
  echo "$prog: $*" >&2
  exit 1
}

# Variables the jobs get from the submitting shell; nothing else is exported, so
# a secret in the submitter's environment never reaches a job record.
job_environment=PATH,LD_LIBRARY_PATH,HOME,USER,LANG,LC_ALL,TMPDIR

# NAME of an input: its file name without the extension, as pose_demo names outputs.
output_name() {
  local base=${1##*/}
  if [[ $base == ?*.* ]]; then base=${base%.*}; fi
  printf '%s' "$base"
}

# An input is done when every output it should have is in place (pose_demo
# renames an output into place only once the input is complete).
input_done() { # OUTDIR NAME WITH_VIDEO
  [[ -f $1/$2.jsonl ]] || return 1
  [[ $3 == 0 || -f $1/$2.mp4 ]]
}

read_state() { # STATE: sets outdir, program, with_video, options[], inputs[]
  state=$1
  outdir=$(<"$state/outdir")
  program=$(<"$state/program")
  with_video=$(<"$state/with_video")
  mapfile -d '' -t options <"$state/options"
  mapfile -d '' -t inputs <"$state/inputs"
}

run_task() {
  read_state "$1"
  local task=${SLURM_ARRAY_TASK_ID:?run-task runs inside a job array}
  local shard todo=() input
  mapfile -d '' -t shard <"$state/shard.$task"
  for input in "${shard[@]}"; do
    # A requeued task does not redo what it finished before.
    input_done "$outdir" "$(output_name "$input")" "$with_video" || todo+=("$input")
  done
  ((${#todo[@]})) || exit 0
  # The task uses the CPUs Slurm gave it, no more (the engine's OpenMP pool
  # too): one input per CPU at once, as inputs side by side never wait for
  # each other while the engine's threads share every layer; the CPUs left
  # over when fewer inputs remain go to the engine's threads.
  local cpus=${SLURM_CPUS_PER_TASK:-1}
  local jobs=$((cpus < ${#todo[@]} ? cpus : ${#todo[@]}))
  local threads=$((cpus / jobs))
  export OMP_NUM_THREADS=$threads
  local errors=$state/errors.$task rc=0
  "$program" --no-window "${options[@]}" --jobs "$jobs" --threads "$threads" --output-dir "$outdir" -- "${todo[@]}" \
    2>"$errors" || rc=$?
  cat "$errors" >&2
  exit "$rc"
}

summarize() {
  read_state "$1"
  local shard_of=() k input
  for ((k = 0; ; k++)); do
    [[ -f $state/shard.$k ]] || break
    while IFS= read -r -d '' input; do shard_of+=("$input"$'\t'"$k"); done <"$state/shard.$k"
  done
  printf 'pose_demo: %s: \n' "${inputs[@]}" >"$state/input_prefixes"
  local table=$outdir/.summary.tsv.part finished=0 failed=0 missing=0
  printf 'input\tstatus\tframes\tpeople\tmessage\n' >"$table"
  for input in "${inputs[@]}"; do
    local name status frames='' people='' message=''
    name=$(output_name "$input")
    if input_done "$outdir" "$name" "$with_video"; then
      status='done'
      finished=$((finished + 1))
      frames=$(wc -l <"$outdir/$name.jsonl")
      people=$(grep -o '"id":[0-9]*' "$outdir/$name.jsonl" | sort -u | wc -l || true)
    else
      local entry errors=''
      for entry in "${shard_of[@]}"; do
        if [[ ${entry%$'\t'*} == "$input" ]]; then errors=$state/errors.${entry##*$'\t'}; fi
      done
      # pose_demo reports a failed input as one line "pose_demo: INPUT: reason".
      if [[ -n $errors && -f $errors ]]; then
        message=$(grep -F -- "pose_demo: $input: " "$errors" | tail -n 1 || true)
      fi
      if [[ -n $message ]]; then
        status=failed
        failed=$((failed + 1))
      else
        status=missing
        missing=$((missing + 1))
        # A run that stopped before this input is done: say why if pose_demo
        # did in a line of its own, not in another input's line.
        if [[ -n $errors && -f $errors ]]; then
          message=$(grep '^pose_demo: ' "$errors" | grep -v -F -f "$state/input_prefixes" | tail -n 1 || true)
        fi
        [[ -n $message ]] || message="no output: its task ended before this input was done (see $outdir/logs)"
      fi
    fi
    printf '%s\t%s\t%s\t%s\t%s\n' "$input" "$status" "$frames" "$people" "${message//$'\t'/ }" >>"$table"
  done
  mv -f "$table" "$outdir/summary.tsv"
  echo "summary: $finished done, $failed failed, $missing missing: $outdir/summary.tsv" >&2
  : >"$state/summary.written"
}

case ${1:-} in
--run-task) run_task "$2" ;;
--summarize) summarize "$2" && exit 0 ;;
esac

usage="usage: scripts/slurm/submit.sh LIST OUTDIR [--tasks N] [--cpus N] [--wait] [-- pose_demo options]"
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
  echo "$usage"
  echo "Runs pose_demo over the inputs listed in LIST as a Slurm job array writing into OUTDIR, then a summary."
  exit 0
fi
(($# >= 2)) || die "$usage"
list=$1
outdir=$2
shift 2
tasks=1 cpus=1 wait=0
while (($#)); do
  case $1 in
  --tasks | --cpus)
    (($# >= 2)) || die "$1 needs a positive whole number"
    if [[ $1 == --tasks ]]; then tasks=$2; else cpus=$2; fi
    shift 2
    ;;
  --wait) wait=1 && shift ;;
  --) shift && break ;;
  *) die "unknown option $1 ($usage)" ;;
  esac
done
[[ $tasks =~ ^[1-9][0-9]*$ ]] || die "--tasks needs a positive whole number"
[[ $cpus =~ ^[1-9][0-9]*$ ]] || die "--cpus needs a positive whole number"
[[ -f $list && -r $list ]] || die "cannot read the list $list"
for tool in sbatch squeue; do command -v "$tool" >/dev/null || die "$tool not found: is this a Slurm login node?"; done

options=("$@")
with_video=0 keys=''
for ((i = 0; i < ${#options[@]}; i++)); do
  case ${options[i]} in
  --threads | --threads=* | --jobs | --jobs=*) die "${options[i]%%=*} is set from the CPUs of each task: use --cpus" ;;
  --output-dir | --output-dir=* | --json | --json=*) die "${options[i]%%=*} is set by this script: outputs go to OUTDIR" ;;
  --no-window) ;;
  --) die "a second -- among the pose_demo options: the inputs come from the list" ;;
  --output-video) with_video=1 ;;
  --output-video=*) die "--output-video is a flag here: the videos go to OUTDIR" ;;
  --keys) keys=${options[i + 1]:-} ;;
  --keys=*) keys=${options[i]#--keys=} ;;
  esac
done
# The jobs do not inherit the environment: a key file named there is passed on.
if [[ -z $keys && -n ${POSE_MODEL_KEYS:-} ]]; then
  keys=$POSE_MODEL_KEYS
  options+=(--keys "$keys")
fi
if [[ -n $keys ]]; then
  [[ -f $keys && -r $keys ]] || die "cannot read the key file $keys"
  mode=$(stat -L -c %a "$keys")
  # The key file sits on a filesystem every node sees: only its owner may read it.
  ((8#$mode & 8#077)) && die "the key file $keys has mode $mode: make it readable by its owner only (chmod 600)"
fi

program=${POSE_DEMO:-$(command -v pose_demo || true)}
if [[ -z $program ]]; then
  program=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/src/demo/pose_demo
fi
[[ -x $program ]] || die "pose_demo not found (set POSE_DEMO): $program"
program=$(realpath "$program")

# The options as pose_demo's own parser reads them: a misspelt or abbreviated
# option is refused here, with pose_demo's reason, not in every task.
if ! check=$("$program" --no-window "${options[@]}" --output-dir "$outdir" --help 2>&1 >/dev/null); then
  die "pose_demo refuses the options: ${check%%$'\n'*}"
fi

# The inputs, folders opened up by pose_demo itself, each with the NAME its outputs get.
lines=()
while IFS= read -r line || [[ -n $line ]]; do
  [[ -z ${line//[[:space:]]/} || $line == \#* ]] && continue
  lines+=("$line")
done <"$list"
inputs=()
if ((${#lines[@]})); then
  listed=$(mktemp)
  "$program" --list-inputs -- "${lines[@]}" >"$listed" 2>"$listed.err" ||
    die "pose_demo cannot list the inputs: $(head -n 1 "$listed.err")"
  mapfile -d '' -t inputs <"$listed"
  rm -f "$listed" "$listed.err"
fi
((${#inputs[@]})) || die "the list $list names no input"
declare -A owner=()
for input in "${inputs[@]}"; do
  [[ $input == *$'\t'* ]] && die "an input name holds a tab: $input"
  name=$(output_name "$input")
  # Two inputs of one NAME would overwrite each other's outputs.
  [[ -n ${owner[$name]:-} ]] && die "$input and ${owner[$name]} would both write $name.jsonl: rename one"
  owner[$name]=$input
done

mkdir -p "$outdir/logs" "$outdir/.slurm"
outdir=$(realpath "$outdir")
todo=()
for input in "${inputs[@]}"; do
  input_done "$outdir" "$(output_name "$input")" "$with_video" || todo+=("$input")
done
skipped=$((${#inputs[@]} - ${#todo[@]}))

state=$(mktemp -d "$outdir/.slurm/submit.XXXXXX")
chmod 0755 "$state"
printf '%s' "$outdir" >"$state/outdir"
printf '%s' "$program" >"$state/program"
printf '%s' "$with_video" >"$state/with_video"
: >"$state/options"
((${#options[@]} == 0)) || printf '%s\0' "${options[@]}" >"$state/options"
printf '%s\0' "${inputs[@]}" >"$state/inputs"

if ((${#todo[@]} == 0)); then
  summarize "$state"
  echo "$prog: all ${#inputs[@]} inputs are done; nothing submitted" >&2
  exit 0
fi

((tasks > ${#todo[@]})) && tasks=${#todo[@]}
for ((k = 0; k < tasks; k++)); do : >"$state/shard.$k"; done
for ((i = 0; i < ${#todo[@]}; i++)); do printf '%s\0' "${todo[i]}" >>"$state/shard.$((i % tasks))"; done

self=$(realpath "${BASH_SOURCE[0]}")
# sbatch reads % in a log name as a pattern: %% stands for a % of the folder's name.
logs=${outdir//%/%%}/logs
common=(--parsable --export="$job_environment" --chdir="$PWD")
array=$(sbatch "${common[@]}" --job-name=pose_demo --array="0-$((tasks - 1))" --cpus-per-task="$cpus" \
  --output="$logs/pose_demo-%A_%a.out" "$self" --run-task "$state")
array=${array%%;*}
summary=$(sbatch "${common[@]}" --job-name=pose_demo-summary --dependency="afterany:$array" --cpus-per-task=1 \
  --output="$logs/summary-%j.out" "$self" --summarize "$state")
summary=${summary%%;*}

echo "$prog: ${#todo[@]} inputs in $tasks tasks ($skipped already done, skipped)"
echo "$prog: array job $array, summary job $summary"
echo "$prog: follow with: squeue -j $array,$summary    logs: $outdir/logs/    result: $outdir/summary.tsv"

((wait)) || exit 0
until [[ -f $state/summary.written ]]; do
  # Both jobs gone from the queue (or forgotten by it) without a summary: stop.
  if queued=$(squeue -h -j "$array,$summary" -o %i 2>&1); then
    [[ -z $queued ]] && break
  elif [[ $queued == *"Invalid job id"* ]]; then
    break
  fi
  sleep 2
done
[[ -f $state/summary.written ]] || die "the summary job $summary did not write $outdir/summary.tsv"
cut -f2 "$outdir/summary.tsv" | tail -n +2 | grep -qv '^done$' && exit 1
exit 0
