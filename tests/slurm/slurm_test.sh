#!/usr/bin/env bash
# zentrova-slurm on a real Slurm: starts munged, slurmctld and slurmd (Debian's munge and
# slurm-wlm) on localhost, each with its own key, socket, configuration, ports, spool and state
# in a temporary folder, so that it never meets a Slurm or munge already on the machine. Submits
# a p = 6 source as 4 parts with --pyramid --viewer, waits, and compares the folder and the
# gather's log with one run; then again with one running task requeued, once more as a Deep
# Zoom pyramid (--layout dzi), once as one pyramidal TIFF (--layout tiff) and once as a Deep Zoom
# pyramid of WebP tiles (--tile-format webp). Stops exactly the daemons it started, by their
# process ids. Runs as root (the daemons run as root); exits 77, which ctest counts as skipped,
# with the reason when it cannot run.
# Usage: slurm_test.sh BIN_FOLDER (where zentrova-cli and zentrova-slurm are)
set -euo pipefail

bin=$(cd "$1" && pwd)
skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "the daemons must run as root (CI runs as root)"
for program in munged mungekey slurmctld slurmd sbatch squeue scontrol python3; do
  command -v "$program" >/dev/null || [ -x "/usr/sbin/$program" ] ||
    skip "$program is missing: apt-get install slurm-wlm munge"
done
export PATH=$PATH:/usr/sbin

work=$(mktemp -d /tmp/zentrova-slurm.XXXXXX)
pids=()
stop_daemons() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    # Not our children once backgrounded through setsid: wait for them to be gone.
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  if [ "${KEEP:-}" = "" ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap stop_daemons EXIT

# Two free ports of our own.
read -r ctld_port slurmd_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
node=$(hostname -s)
mkdir -p "$work"/{munge,state,spool,logs,run}
chmod 755 "$work/munge"

mungekey --create --keyfile="$work/munge/munge.key" 2>/dev/null ||
  dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
chmod 600 "$work/munge/munge.key"
munged --foreground --force --key-file="$work/munge/munge.key" \
  --socket="$work/munge/munge.socket" --pid-file="$work/munge/munged.pid" \
  --log-file="$work/munge/munged.log" --seed-file="$work/munge/munged.seed" &
pids+=($!)

cat >"$work/slurm.conf" <<EOF
ClusterName=zentrovatest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge/munge.socket
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
MpiDefault=none
ReturnToService=2
KillWait=5
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/run/slurmctld.pid
SlurmdPidFile=$work/run/slurmd.pid
SlurmctldLogFile=$work/logs/slurmctld.log
SlurmdLogFile=$work/logs/slurmd.log
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
PlugStackConfig=$work/plugstack.conf
NodeName=$node NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN
PartitionName=zentrova Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
: >"$work/plugstack.conf"
export SLURM_CONF=$work/slurm.conf

for _ in $(seq 100); do [ -S "$work/munge/munge.socket" ] && break; sleep 0.1; done
slurmctld -D -i -f "$SLURM_CONF" &
pids+=($!)
slurmd -D -f "$SLURM_CONF" -N "$node" &
pids+=($!)

ready=""
for _ in $(seq 300); do
  if sinfo -h -N -o '%t' 2>/dev/null | grep -qE '^(idle|mix)'; then ready=yes; break; fi
  sleep 0.2
done
if [ -z "$ready" ]; then
  echo "Slurm did not come up:"
  tail -n 20 "$work"/logs/*.log "$work/munge/munged.log" || true
  exit 1
fi

# A p = 6 source: 9000 pixels wide, 64 x 64 segments.
source=$work/in.bmp
python3 - "$source" <<'EOF'
import struct, sys
width, height = 9000, 700
row = bytearray()
for x in range(width):
    row += bytes(((x * 7) % 256, (x // 35) % 256, (x * 3 + 50) % 256))
row += b"\0" * ((4 - len(row) % 4) % 4)
pixels = bytearray()
for y in range(height):
    shift = (y * 21) % width * 3
    pixels += row[shift:] + row[:shift]
size = 54 + len(pixels)
header = b"BM" + struct.pack("<IHHI", size, 0, 0, 54)
info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
open(sys.argv[1], "wb").write(header + info + pixels)
EOF

"$bin/zentrova-cli" -q --viewer -o "$work/one" "$source" >"$work/one.out"
"$bin/zentrova-cli" -q --viewer --layout dzi -o "$work/one-dzi" "$source" >"$work/one-dzi.out"
"$bin/zentrova-cli" -q --viewer --layout tiff -o "$work/one-tiff" "$source" >"$work/one-tiff.out"
"$bin/zentrova-cli" -q --viewer --layout dzi --tile-format webp -o "$work/one-dzi-webp" "$source" \
  >"$work/one-dzi-webp.out"
# The same pixels in a TIFF with a wide-gamut profile (lcms2's, from make_test_profiles), which
# every part converts through.
"$bin/make_test_profiles" "$work"
profiled=$work/in-wide.tif
convert "$source" -profile "$work/wide.icc" -compress zip "$profiled"
"$bin/zentrova-cli" -q --viewer -o "$work/one-profiled" "$profiled" >"$work/one-profiled.out"

# Waits for both jobs to leave the queue; fails when one did not end as COMPLETED.
wait_for_jobs() {
  local jobs=$1
  local queued
  for _ in $(seq 1200); do
    # A squeue that fails (a controller busy for a moment) says nothing about the jobs.
    if queued=$(squeue -h -j "$jobs" 2>/dev/null) && [ -z "$queued" ]; then return 0; fi
    sleep 0.5
  done
  echo "the jobs did not finish:"
  squeue -j "$jobs" || true
  return 1
}

# compare_with_one_run FOLDER GATHER_LOG ONE: the folder and the gather's report are those of
# one run into ONE.
compare_with_one_run() {
  local folder=$1 gather_log=$2 one=$3
  diff -r "$one" "$folder"
  diff <(sed "s|$one/|$folder/|g" "$one.out") "$gather_log"
  echo "identical to one run: $folder"
}

# run_array NAME REQUEUE LAYOUT N [SBATCH OPTIONS...]; a LAYOUT ending in -webp has WebP tiles;
# SOURCE and ONE, when set, name another source and the folder of its one run.
run_array() {
  local name=$1 requeue=$2 layout=$3 count=$4 one=$work/one
  shift 4
  local folder=$work/$name options=(--viewer)
  if [ "$layout" != xyz ]; then
    options+=(--layout "${layout%-webp}")
    one=$work/one-$layout
  fi
  [ "$layout" = "${layout%-webp}" ] || options+=(--tile-format webp)
  one=${ONE:-$one}
  cd "$work/logs"
  "$bin/zentrova-slurm" --parts "$count" "${options[@]}" "${SOURCE:-$source}" "$folder" -- "$@" |
    tee "$work/$name.submit"
  local parts gather
  parts=$(sed -n 's/.*parts: job \([0-9]*\).*/\1/p' "$work/$name.submit")
  gather=$(sed -n 's/.*gather: job \([0-9]*\).*/\1/p' "$work/$name.submit")
  if [ "$requeue" = yes ]; then
    # Requeue task 2 once it is running and has begun writing.
    local requeued=""
    for _ in $(seq 600); do
      if [ "$(squeue -h -j "${parts}_2" -o %T 2>/dev/null)" = RUNNING ] &&
        [ -e "$folder/.zentrova-run-part-2-of-$count" ]; then
        scontrol requeue "${parts}_2"
        requeued=yes
        break
      fi
      sleep 0.05
    done
    [ -n "$requeued" ] || { echo "task 2 was never seen running"; exit 1; }
    echo "requeued ${parts}_2"
    # Once stopped, the requeued task waits two minutes (its begin time); the test need not.
    for _ in $(seq 300); do
      if [ "$(squeue -h -j "${parts}_2" -o %T:%r 2>/dev/null)" = PENDING:BeginTime ]; then
        scontrol update JobId="${parts}_2" StartTime=now
        break
      fi
      sleep 0.1
    done
  fi
  wait_for_jobs "$parts,$gather"
  local gather_log=$work/logs/slurm-$gather.out
  [ -f "$gather_log" ] || { echo "no gather log"; ls "$work/logs"; exit 1; }
  compare_with_one_run "$folder" "$gather_log" "$one"
  if compgen -G "$folder/slurm-*" >/dev/null; then echo "a log went into the output folder"; exit 1; fi
  grep -h 'rows, ' "$work/logs/slurm-${parts}_"*.out | head -n 3
  if [ "$requeue" = yes ]; then
    # The task started again found its part's record and resumed it.
    grep -h 'resuming at grid row' "$work/logs/slurm-${parts}_2.out" ||
      { echo "the requeued task did not resume its part"; exit 1; }
  fi
}

# The first run also passes sbatch options through, a throttle among them.
run_array plain no xyz 4 --time=10 --job-name=zentrova-test %1
grep -q 'array 0-3%1' "$work/plain.submit"
run_array requeued yes xyz 4
# A Deep Zoom pyramid, in a count of parts that is not a power of two.
run_array deepzoom no dzi 3
# One file, which the gather writes from the parts' tiles and its own, in a run's order.
run_array tiff no tiff 3
# WebP tiles, whose format and quality the parts record and the gather takes from them.
run_array deepzoom-webp no dzi-webp 4
# A profiled source: every task converts its colours as one run does.
SOURCE=$profiled ONE=$work/one-profiled run_array profiled no xyz 3
echo "PASSED"
