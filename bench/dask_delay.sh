#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# quorbel.dask.process_files with its client far from the scheduler: the
# client in one network namespace, a scheduler and its workers in another,
# joined by two VDE switches and a wirefilter that delays each packet by
# DELAY_MS each way (this kernel has no netem).  Runs the same files at 0 ms
# and at DELAY_MS, each into a fresh output folder, then again keeping every
# output, and prints the times and their ratio.
#   bench/dask_delay.sh PYTHON [DELAY_MS] [FILES] [FILES_PER_TASK] [WORKERS] [SECONDS]
# (16 kHz mono files of SECONDS seconds, default 6; IN_FLIGHT=N sets
# process_files' tasks_in_flight, by default its own).
# PYTHON: an interpreter that has the package (build/tests/python/venv/bin/python).
# Needs root (ip netns) and vde2 (scripts/install-deps vde2).  The addresses
# are private to the two namespaces, which nothing else can reach.
set -euo pipefail
py=${1:?usage: bench/dask_delay.sh PYTHON [DELAY_MS] [FILES] [FILES_PER_TASK] [WORKERS] [SECONDS]}
delay=${2:-50} files=${3:-10000} per_task=${4:-20} workers=${5:-4} seconds=${6:-6}
work=$(mktemp -d /tmp/quorbel-delay-XXXXXX)
client=qrb-client-$$ cluster=qrb-cluster-$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  ip netns del "$client" 2>/dev/null || true
  ip netns del "$cluster" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$client"
ip netns add "$cluster"
ip netns exec "$client" vde_switch -s "$work/sw-client" -t tap0 -d -p "$work/sw-client.pid"
ip netns exec "$cluster" vde_switch -s "$work/sw-cluster" -t tap0 -d -p "$work/sw-cluster.pid"
ip netns exec "$client" sh -c 'ip link set lo up && ip addr add 10.231.0.1/24 dev tap0 && ip link set tap0 up'
ip netns exec "$cluster" sh -c 'ip link set lo up && ip addr add 10.231.0.2/24 dev tap0 && ip link set tap0 up'

# The scheduler and workers, once; the wire between the namespaces, per delay.
ip netns exec "$cluster" "$py" -m distributed.cli.dask_scheduler --host 10.231.0.2 --port 8786 --no-dashboard \
  >"$work/scheduler.log" 2>&1 &
pids+=($!)
ip netns exec "$cluster" "$py" -m distributed.cli.dask_worker tcp://10.231.0.2:8786 --host 10.231.0.2 \
  --nworkers "$workers" --nthreads 1 --no-dashboard >"$work/workers.log" 2>&1 &
pids+=($!)

cat >"$work/client.py" <<'EOF'
import os, sys, time
import numpy as np
import distributed
import quorbel.dask as qd

work, files, per_task, workers, label = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
in_flight = int(os.environ["IN_FLIGHT"]) if os.environ.get("IN_FLIGHT") else None
inputs = sorted(os.path.join(work, "in", n) for n in os.listdir(os.path.join(work, "in")))[:files]
client = distributed.Client("tcp://10.231.0.2:8786", timeout=60)
client.wait_for_workers(workers, timeout=120)
rtt_start = time.perf_counter()
client.scheduler_info()
rtt = time.perf_counter() - rtt_start
out = os.path.join(work, "out-" + label)
start = time.perf_counter()
written = qd.process_files(client, inputs, out, files_per_task=per_task, tasks_in_flight=in_flight)
first = time.perf_counter() - start
start = time.perf_counter()
kept = qd.process_files(client, inputs, out, files_per_task=per_task, tasks_in_flight=in_flight)
again = time.perf_counter() - start
assert written.ok and written.written == len(inputs) and kept.skipped == len(inputs), (str(written), str(kept))
print(f"{label}: round trip {rtt * 1e3:.0f} ms; {len(inputs)} files written in {first:.2f} s, kept in {again:.2f} s")
client.close()
EOF

"$py" - "$work" "$files" "$seconds" <<'EOF'
import os, sys
import numpy as np
work, files, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
os.makedirs(os.path.join(work, "in"))
rng = np.random.default_rng(1)
for i in range(files):
    data = np.clip(rng.standard_normal(int(16000 * seconds)) * 3000, -32768, 32767).astype("<i2").tobytes()
    header = (b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
              + bytes([1, 0, 1, 0]) + (16000).to_bytes(4, "little") + (32000).to_bytes(4, "little")
              + bytes([2, 0, 16, 0]) + b"data" + len(data).to_bytes(4, "little"))
    with open(os.path.join(work, "in", f"take{i:05d}.wav"), "wb") as f:
        f.write(header + data)
EOF

for d in 0 "$delay"; do
  wirefilter -v "$work/sw-client:$work/sw-cluster" -d "$d" --daemon --pidfile "$work/wire.pid"
  ip netns exec "$client" "$py" "$work/client.py" "$work" "$files" "$per_task" "$workers" "${d}ms" 2>>"$work/client.log"
  kill "$(cat "$work/wire.pid")"
  rm -f "$work/wire.pid"
done
