#!/usr/bin/env bash
# The Slurm route on a real one-node cluster: scripts/slurm/submit.sh runs the
# shared clips and pictures plus one broken input as a 3-task array, and the
# outputs must equal a local many-inputs run byte for byte; the summary names the
# broken input; a second submission redoes nothing that is done; list lines that
# look like options and odd names stay inputs; no key material
# reaches a job script, a job's environment, the cluster's records or a log.
#   slurm_array_test.sh POSE_DEMO SUBMIT_SCRIPT E2E_WORK SHARED_DEFAULT
# Exit 77 (skipped) where the cluster cannot run: Slurm and munge not installed
# (scripts/install-deps.sh --cluster installs them), or not root; with
# POSE_CLUSTER_TEST=required (set by scripts/test.sh --cluster and by CI) that is a
# failure instead. Every daemon started is stopped by pid on every exit.
set -euo pipefail

pose_demo=$1
submit=$2
e2e_work=$3
shared=${POSE_SHARED_DIR:-$4}
media=$shared/media
max_frames=6

fail() {
  echo "FAIL: $*"
  exit 1
}
skip() {
  [[ ${POSE_CLUSTER_TEST:-} != required ]] || fail "$* (the cluster test is required here)"
  echo "SKIP: $*"
  exit 77
}

daemons=(slurmctld slurmd sbatch squeue sinfo munged mungekey munge unmunge setpriv)
for tool in "${daemons[@]}"; do
  if ! command -v "$tool" >/dev/null && ! [[ -x /usr/sbin/$tool ]]; then
    skip "$tool is missing: scripts/install-deps.sh --cluster installs Slurm and munge"
  fi
done
export PATH=$PATH:/usr/sbin
[[ $(id -u) -eq 0 ]] || skip "a one-node cluster needs root (slurmd starts the jobs, munged runs as munge)"
[[ -x $pose_demo ]] || fail "no pose_demo at $pose_demo"
[[ -f $e2e_work/model.bin && -f $e2e_work/model.keys ]] || fail "no packed model in $e2e_work"
[[ -d $media ]] || fail "no shared media in $media"

# shellcheck source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/one_node_cluster.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/slurm_array_test.XXXXXX")
chmod 0755 "$tmp"
cleanup() {
  local rc=$?
  cluster_stop
  if ((rc != 0 && rc != 77)) && [[ -d $tmp/cluster/log ]]; then
    echo "--- cluster logs (last lines)"
    tail -n 15 "$tmp"/cluster/log/*.log 2>/dev/null || true
    tail -n 15 "$tmp"/work/out/logs/* 2>/dev/null || true
  fi
  # KEEP_TMP=1 keeps the cluster's records and logs to look at, never the keys.
  rm -rf "$tmp/secret"
  [[ -n ${KEEP_TMP:-} ]] || rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

cluster_start "$tmp/cluster" || fail "the one-node cluster did not come up"
started=("${cluster_pids[@]}")

# The deployment's keys on the "shared filesystem", readable by their owner only.
install -d -m 0700 "$tmp/secret"
install -m 0600 "$e2e_work/model.keys" "$tmp/secret/model.keys"
keys=$tmp/secret/model.keys
model=$e2e_work/model.bin

work=$tmp/work
mkdir -p "$work"
cd "$work"
head -c 20000 /dev/urandom >broken_clip.mp4
printf '# the shared media, then an input no reader opens\n%s\n\nbroken_clip.mp4\n' "$media" >list.txt

# A careless submitter with key material in the environment: it must not travel.
key_hex=$(awk '$1 ~ /^(zip|xml|bin)$/ {print $2}' "$keys")
[[ $(wc -l <<<"$key_hex") -eq 3 ]] || fail "the key file does not hold three keys"
canary=$(head -n 1 <<<"$key_hex")

echo "refusals"
# Each is refused before anything reaches the cluster or the output folder.
install -m 0644 "$keys" "$tmp/secret/open.keys"
mkdir dup
touch dup/clip_store_aisle_3p.png
printf '%s\n' "$media/clip_store_aisle_3p.mp4" dup/clip_store_aisle_3p.png >dup.txt
printf '# nothing\n\n' >empty.txt
refusals=(
  "has mode 644|list.txt refused -- --model $model --keys $tmp/secret/open.keys"
  "would both write clip_store_aisle_3p.jsonl|dup.txt refused -- --model $model --keys $keys"
  "--threads is set from the CPUs|list.txt refused -- --model $model --keys $keys --threads 2"
  "--jobs is set from the CPUs|list.txt refused -- --model $model --keys $keys --jobs=2"
  "--output-video is a flag here|list.txt refused -- --model $model --keys $keys --output-video=v.mp4"
  "names no input|empty.txt refused -- --model $model --keys $keys"
  "--tasks needs a positive whole number|list.txt refused --tasks 0"
  "--tasks needs a positive whole number|list.txt refused --tasks"
  "pose_demo refuses the options: pose_demo: unrecognised option '--key'|list.txt refused -- --model $model --key $tmp/secret/open.keys"
  "a second -- among the pose_demo options|list.txt refused -- --model $model --keys $keys -- x.png"
)
for refusal in "${refusals[@]}"; do
  read -ra args <<<"${refusal#*|}"
  rc=0
  message=$(POSE_DEMO=$pose_demo "$submit" "${args[@]}" 2>&1) || rc=$?
  if ((rc != 1)) || [[ $message != "submit: "*"${refusal%%|*}"* ]]; then
    fail "not refused (${refusal%%|*}): $message"
  fi
done
[[ ! -e refused && -z $(squeue -h -o %A) ]] || fail "a refused submission left an output folder or a job"

echo "local run"
mkdir local
rc=0
"$pose_demo" --no-window --model "$model" --keys "$keys" --threads 1 --max-frames "$max_frames" \
  --output-dir "$work/local" "$media" broken_clip.mp4 2>local.err || rc=$?
((rc == 1)) || fail "the local run with a broken input exited $rc, not 1: $(head -n 3 local.err)"
mapfile -t expected < <(cd local && ls -- *.jsonl)
# One output per picture and clip of the media folder, however many it holds.
media_count=$(find "$media" -maxdepth 1 -type f \( -name '*.png' -o -name '*.mp4' \) | wc -l)
((${#expected[@]} == media_count)) || fail "the local run wrote ${#expected[@]} outputs, not $media_count"

echo "first submission"
# Two CPUs a task: each task runs two inputs at once.
rc=0
POSE_KEY_CANARY=$canary POSE_DEMO=$pose_demo "$submit" list.txt out --tasks 3 --cpus 2 --wait -- --model "$model" --keys "$keys" --max-frames "$max_frames" \
  >submit1.out 2>&1 || rc=$?
cat submit1.out
((rc == 1)) || fail "submit --wait exited $rc with a broken input, not 1"
grep -q "^submit: $((media_count + 1)) inputs in 3 tasks (0 already done, skipped)\$" submit1.out ||
  fail "not $((media_count + 1)) inputs in 3 tasks"
array=$(sed -n 's/^submit: array job \([0-9]*\), summary job [0-9]*$/\1/p' submit1.out)
[[ -n $array ]] || fail "no job ids printed"
for t in 0 1 2; do [[ -f out/logs/pose_demo-${array}_$t.out ]] || fail "no log of task $t"; done

mapfile -t got < <(cd out && ls -- *.jsonl)
[[ ${got[*]} == "${expected[*]}" ]] || fail "outputs differ from the local run: ${got[*]}"
for f in "${expected[@]}"; do
  cmp -s "local/$f" "out/$f" || fail "out/$f differs from the local run"
done
[[ -z $(find out -maxdepth 1 -name '.*.partial-*') ]] || fail "temporary outputs left in out/"
[[ ! -e out/broken_clip.jsonl ]] || fail "the broken input has an output"

echo "summary"
[[ -f out/summary.tsv ]] || fail "no summary.tsv"
[[ $(head -n 1 out/summary.tsv) == $'input\tstatus\tframes\tpeople\tmessage' ]] || fail "summary header"
(($(wc -l <out/summary.tsv) == media_count + 2)) || fail "summary.tsv does not list $((media_count + 1)) inputs"
for f in "${expected[@]}"; do
  name=${f%.jsonl}
  frames=$(wc -l <"local/$f")
  people=$(grep -o '"id":[0-9]*' "local/$f" | sort -u | wc -l || true)
  row=$(awk -F'\t' -v n="$name" '{b = $1; sub(/.*\//, "", b); sub(/\.[^.]*$/, "", b)} b == n' out/summary.tsv)
  [[ $row == *$'\tdone\t'"$frames"$'\t'"$people"$'\t' ]] || fail "summary row of $name: $row"
done
broken=$(awk -F'\t' '$1 == "broken_clip.mp4"' out/summary.tsv)
[[ $broken == $'broken_clip.mp4\tfailed\t\t\tpose_demo: broken_clip.mp4: '?* ]] ||
  fail "the broken input is not listed as failed with its message: $broken"

echo "second submission"
stat -c '%n %i %Y' out/*.jsonl >outputs1.txt
cp out/summary.tsv summary1.tsv
rc=0
POSE_KEY_CANARY=$canary POSE_DEMO=$pose_demo "$submit" list.txt out --tasks 3 --cpus 1 --wait -- --model "$model" --keys "$keys" --max-frames "$max_frames" \
  >submit2.out 2>&1 || rc=$?
cat submit2.out
((rc == 1)) || fail "the second submission exited $rc, not 1"
grep -q "^submit: 1 inputs in 1 tasks ($media_count already done, skipped)\$" submit2.out ||
  fail "the second submission did not skip the $media_count finished inputs"
stat -c '%n %i %Y' out/*.jsonl | cmp -s - outputs1.txt || fail "the second submission rewrote finished outputs"
cmp -s out/summary.tsv summary1.tsv || fail "the second summary differs from the first"

echo "names that look like options, odd names, an odd output folder"
# A list line that starts with - is an input, never an option; a name with a
# line break inside a listed folder stays one input; .flv is a video as
# pose_demo itself takes it; % in OUTDIR reaches the logs' names as itself.
odd=$'odd dir'
mkdir "$odd"
cp "$media/img_astronaut_1p.png" ./-lead.png
cp "$media/img_astronaut_1p.png" "$odd/"$'new\nline.png'
ffmpeg -v error -nostdin -i "$media/clip_store_aisle_3p.mp4" -frames:v 8 -c:v flv "$odd/clip.flv" ||
  fail "cannot make a .flv clip"
printf '%s\n' -lead.png --output-video "$odd" >odd.txt
rc=0
POSE_DEMO=$pose_demo "$submit" odd.txt 'out%odd' --tasks 2 --wait -- --model "$model" --keys "$keys" \
  --max-frames "$max_frames" >submit3.out 2>&1 || rc=$?
cat submit3.out
((rc == 1)) || fail "the odd submission exited $rc, not 1 (the input --output-video does not exist)"
grep -q '^submit: 4 inputs in 2 tasks (0 already done, skipped)$' submit3.out || fail "not 4 inputs in 2 tasks"
for f in -lead.jsonl $'new\nline.jsonl' clip.jsonl; do
  [[ -s out%odd/$f ]] || fail "no output out%odd/$f"
done
[[ -z $(find 'out%odd' -maxdepth 1 -name '*.mp4') ]] || fail "a list line --output-video made videos"
[[ -n $(find 'out%odd/logs' -name 'pose_demo-*_0.out') ]] || fail "the task logs are not in out%odd/logs"
awk -F'\t' '$1 == "--output-video" && $2 == "failed"' 'out%odd/summary.tsv' | grep -q . ||
  fail "the input --output-video is not listed as failed"

echo "key material"
# slurmctld keeps each job's script and environment in its state folder while
# the job is remembered: make sure they are there, then search everything.
[[ -n $(find "$tmp/cluster/state" -name environment) && -n $(find "$tmp/cluster/state" -name script) ]] ||
  fail "the cluster state holds no job scripts or environments to search"
patterns=$tmp/secret/patterns
while read -r k; do
  printf '%s\n%s\n' "${k:0:32}" "${k: -32}"
done <<<"$key_hex" >"$patterns"
leaks=$(grep -rlaiF -f "$patterns" "$tmp" --exclude-dir=secret || true)
[[ -z $leaks ]] || fail "key material found in: $leaks"

echo "stopping the cluster"
cluster_stop
for pid in "${started[@]}"; do
  kill -0 "$pid" 2>/dev/null && fail "daemon $pid is still running"
done
echo "PASS"
