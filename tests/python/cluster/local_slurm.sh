#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A one-node Slurm for the tests: munged, slurmctld and slurmd from Debian's
# munge and slurm-wlm, started by hand (no systemd, no cgroups), with their
# state, logs and a slurm.conf of their own in STATE_DIR; nothing is written
# to /etc.  Needs root.
#   local_slurm.sh start STATE_DIR   prints SLURM_CONF=... when the node is idle
#   local_slurm.sh stop STATE_DIR    stops what start started, by pid
set -euo pipefail
action=${1:?usage: local_slurm.sh start|stop STATE_DIR}
d=$(realpath -m "${2:?usage: local_slurm.sh start|stop STATE_DIR}")

if [ "$action" = stop ]; then
  for f in "$d/slurmd.pid" "$d/slurmctld.pid" "$d/munged.pid"; do
    [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  exit 0
fi

mkdir -p "$d/state" "$d/spool" "$d/log" "$d/munge"
# munge: its own socket and key in STATE_DIR, as user munge (munged refuses
# root); the clients find the socket through the slurm.conf option below.
chown munge:munge "$d/munge"
chmod 0700 "$d/munge"
if [ ! -s "$d/munge/munge.key" ]; then
  dd if=/dev/urandom of="$d/munge/munge.key" bs=1024 count=1 status=none
fi
chown munge:munge "$d/munge/munge.key"
chmod 0400 "$d/munge/munge.key"
socket=$d/munge/munge.socket
runuser -u munge -- /usr/sbin/munged --socket="$socket" --key-file="$d/munge/munge.key" \
  --pid-file="$d/munge/munged.pid" --log-file="$d/munge/munged.log" --seed-file="$d/munge/munge.seed" --force
for _ in $(seq 1 40); do [ -s "$d/munge/munged.pid" ] && break; sleep 0.25; done
cp "$d/munge/munged.pid" "$d/munged.pid"
munge --socket="$socket" -n | unmunge --socket="$socket" >/dev/null

# Ports of their own, so as not to meet another Slurm on this machine, on
# the loopback address only (SlurmctldHost's and NodeAddr's, bound to
# instead of every address).
port=$((20000 + RANDOM % 20000))
node=$(hostname -s)
cpus=$(nproc)
memory=$(slurmd -C | sed -n 's/.*RealMemory=\([0-9]*\).*/\1/p')
cat > "$d/slurm.conf" <<CONF
ClusterName=quorbeltest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$d/state
SlurmdSpoolDir=$d/spool
SlurmctldPidFile=$d/slurmctld.pid
SlurmdPidFile=$d/slurmd.pid
SlurmctldLogFile=$d/log/slurmctld.log
SlurmdLogFile=$d/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
MailProg=/bin/true
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
ReturnToService=2
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=quorbeltest Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$d/slurm.conf
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF"
for _ in $(seq 1 60); do
  if sinfo -h -o '%T' 2>/dev/null | grep -qx idle; then
    echo "SLURM_CONF=$SLURM_CONF"
    exit 0
  fi
  sleep 0.5
done
echo "the node is not idle after 30 s; see $d/log" >&2
sinfo >&2 || true
exit 1
