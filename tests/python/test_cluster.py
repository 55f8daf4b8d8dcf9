# SPDX-License-Identifier: MIT
"""Past one machine: the Slurm job-array example on a one-node Slurm started
here, and the README's GNU parallel recipe with a second host, an ssh server
on 127.0.0.1 started here with its own host key and a key for the test.

These start daemons as root: they run with QUORBEL_CLUSTER_TESTS=1 (the CI
step .ci/steps/45-python-cluster.sh sets it) and are skipped otherwise."""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import SOURCE_DIR, listening_sockets, noise, outputs, recorded, write_wav

pytestmark = pytest.mark.skipif(os.environ.get("QUORBEL_CLUSTER_TESTS") != "1",
                                reason="QUORBEL_CLUSTER_TESTS=1 runs them (root; starts munged, slurmctld, "
                                       "slurmd and sshd)")

SBATCH_SCRIPT = SOURCE_DIR / "examples" / "slurm" / "quorbel-array.sbatch"


def need(*programs):
    missing = [p for p in programs if shutil.which(p) is None and not os.path.exists(p)]
    if missing:
        pytest.fail(f"missing {missing} (scripts/install-deps slurm-wlm munge openssh-server rsync)")
    if os.geteuid() != 0:
        pytest.fail("the cluster tests start daemons and need root")


def open_folder(prefix):
    """A scratch folder other users may enter (pytest's own is private)."""
    d = Path(tempfile.mkdtemp(prefix=prefix, dir="/tmp"))
    d.chmod(0o755)
    return d


# --- Slurm -------------------------------------------------------------------------

@pytest.fixture(scope="module")
def slurm():
    need("slurmctld", "slurmd", "sbatch", "/usr/sbin/munged")
    state = open_folder("quorbel-slurm-")
    script = Path(__file__).parent / "cluster" / "local_slurm.sh"
    started = subprocess.run(["bash", str(script), "start", str(state)], capture_output=True, text=True)
    try:
        assert started.returncode == 0, started.stderr
        # The controller and the node daemon listen on the loopback address only.
        daemons = [int((state / f"{d}.pid").read_text()) for d in ("slurmctld", "slurmd")]
        sockets = listening_sockets(daemons)
        assert sockets and all(address == "127.0.0.1" for address, _ in sockets), sockets
        env = dict(os.environ, SLURM_CONF=str(state / "slurm.conf"))
        yield env
    finally:
        subprocess.run(["bash", str(script), "stop", str(state)])
        shutil.rmtree(state, ignore_errors=True)


def submit(env, cwd, array, shards, *args):
    out = subprocess.run(["sbatch", "--parsable", f"--array={array}",
                          f"--export=ALL,SHARDS={shards},QUORBEL_PYTHON={sys.executable}",
                          str(SBATCH_SCRIPT), *args], cwd=cwd, env=env, capture_output=True, text=True, check=True)
    return out.stdout.strip().split(";")[0]


def task_states(env, job):
    out = subprocess.run(["scontrol", "-o", "show", "job", job], env=env, capture_output=True, text=True).stdout
    return {int(m.group(1)): m.group(2) for m in re.finditer(r"ArrayTaskId=(\d+) .*?JobState=(\w+)", out)}


def wait_for(env, job, timeout=300):
    deadline = time.monotonic() + timeout
    while subprocess.run(["squeue", "-h", "-j", job], env=env, capture_output=True, text=True).stdout.strip():
        assert time.monotonic() < deadline, f"job {job} still queued or running"
        time.sleep(0.1)
    return task_states(env, job)


def shard_process(out, shard):
    """The pid of the running task that writes shard `shard` into `out`."""
    wanted = ["-m", "quorbel.shard", str(out), "--shard", str(shard)]
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            argv = Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace").split("\0")
        except OSError:
            continue
        if all(w in argv for w in wanted) and argv[argv.index("--shard") + 1] == str(shard):
            return int(pid)
    pytest.fail(f"no process of shard {shard}")


def test_slurm_array_shards_a_list_and_a_killed_task_reruns_alone(slurm, library, tmp_path):
    (tmp_path / "in").mkdir()
    inputs = []
    for i in range(16):
        # Shard 1 is the slow one: its files run together, its first one
        # short, so that it is recorded while the others are still at work.
        frames = 20_000 if i % 4 != 1 or i == 1 else 6_000_000
        inputs.append(write_wav(tmp_path / "in" / f"take{i:02d}.wav", noise(frames, 1 + i % 2, seed=i)))
    (tmp_path / "inputs.txt").write_text("".join(f"{p}\n" for p in inputs))
    (tmp_path / "logs").mkdir()
    out = tmp_path / "robots"

    def expected(p):
        assert library.call(p, tmp_path / "lib.wav") == 999
        return (tmp_path / "lib.wav").read_bytes()

    job = submit(slurm, tmp_path, "0-3", 4, "inputs.txt", str(out))
    deadline = time.monotonic() + 120
    while "take01.wav" not in recorded(out):  # shard 1's first output, written and recorded
        assert time.monotonic() < deadline, "shard 1 wrote nothing"
        time.sleep(0.01)
    os.kill(shard_process(out, 1), signal.SIGKILL)  # as the kernel's OOM killer would
    states = wait_for(slurm, job)
    assert states == {0: "COMPLETED", 1: "FAILED", 2: "COMPLETED", 3: "COMPLETED"}, states
    done = outputs(out)
    assert len(done) < len(inputs)
    for name in done:  # what is there is complete: no partial output, no temporary
        assert name.endswith(".wav")
        assert (out / name).read_bytes() == expected(tmp_path / "in" / name)

    rerun = submit(slurm, tmp_path, "1", 4, "inputs.txt", str(out))
    assert wait_for(slurm, rerun) == {1: "COMPLETED"}
    log = (tmp_path / "logs" / f"quorbel-{rerun}_1.out").read_text()
    assert re.search(r"shard 1/4: [1-3] written, [1-3] skipped, 0 failed", log), log
    assert outputs(out) == sorted(p.name for p in inputs)
    for p in inputs:
        assert (out / p.name).read_bytes() == expected(p)
    swept = subprocess.run([sys.executable, "-m", "quorbel.shard", "--sweep", str(out)],
                           capture_output=True, text=True, check=True)
    assert swept.stdout == "0 temporaries swept\n"


def test_slurm_array_passes_every_option_after_the_output_folder(slurm, tmp_path):
    import quorbel

    (tmp_path / "in").mkdir()
    inputs = [write_wav(tmp_path / "in" / f"take{i}.wav", noise(3000, seed=40 + i)) for i in range(4)]
    (tmp_path / "inputs.txt").write_text("".join(f"{p}\n" for p in inputs))
    (tmp_path / "logs").mkdir()
    out = tmp_path / "robots"
    job = submit(slurm, tmp_path, "0-1", 2, "inputs.txt", str(out), "--pitch", "12", "--gain", "-6")
    assert wait_for(slurm, job) == {0: "COMPLETED", 1: "COMPLETED"}
    for p in inputs:
        quorbel.process_file(p, tmp_path / "expected.wav", pitch=12, gain=-6)
        assert (out / p.name).read_bytes() == (tmp_path / "expected.wav").read_bytes(), p.name


# --- GNU parallel over ssh ---------------------------------------------------------

SSH_USER = "quorbel-ssh-test"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def ssh_host(tool):
    """An sshd on 127.0.0.1 for a user of its own, whose PATH has the tool;
    yields the environment that makes parallel's ssh reach it as
    `quorbel-test-host`."""
    need("/usr/sbin/sshd", "ssh", "ssh-keygen", "rsync", "parallel", "useradd")
    d = open_folder("quorbel-ssh-")
    home, bin_dir = d / "home", d / "bin"
    bin_dir.mkdir()
    shutil.copy2(tool, bin_dir / "quorbel")  # beside its library: the tool looks in its own folder
    library = Path(os.environ["QUORBEL_LIBRARY"]).resolve()
    shutil.copy2(library, bin_dir / "libquorbel.so.1")
    module = Path(tool).resolve().parent / "quorbel-media.so"  # what reads formats other than WAVE
    if module.exists():
        shutil.copy2(module, bin_dir / "quorbel-media.so")
    created = subprocess.run(["useradd", "-M", "-d", str(home), "-s", "/bin/sh", "-p", "*", SSH_USER],
                             capture_output=True, text=True)
    assert created.returncode == 0 or "already exists" in created.stderr, created.stderr
    home.mkdir()
    shutil.chown(home, SSH_USER)
    for key in ("host_key", "client_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(d / key)], check=True)
    shutil.copy(d / "client_key.pub", d / "authorized_keys")
    port = free_port()
    (d / "sshd_config").write_text(f"""\
Port {port}
ListenAddress 127.0.0.1
HostKey {d}/host_key
PidFile {d}/sshd.pid
AuthorizedKeysFile {d}/authorized_keys
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin no
AllowUsers {SSH_USER}
SetEnv PATH={bin_dir}:/usr/local/bin:/usr/bin:/bin
""")
    host_key = (d / "host_key.pub").read_text().split()
    (d / "known_hosts").write_text(f"quorbel-test-host {host_key[0]} {host_key[1]}\n")
    (d / "ssh_config").write_text(f"""\
Host quorbel-test-host
  HostName 127.0.0.1
  Port {port}
  User {SSH_USER}
  HostKeyAlias quorbel-test-host
  IdentityFile {d}/client_key
  IdentitiesOnly yes
  UserKnownHostsFile {d}/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
""")
    os.makedirs("/run/sshd", exist_ok=True)
    subprocess.run(["/usr/sbin/sshd", "-f", str(d / "sshd_config"), "-E", str(d / "sshd.log")], check=True)
    try:
        env = dict(os.environ, PARALLEL_SSH=f"ssh -F {d}/ssh_config")
        for _ in range(100):
            probe = subprocess.run(["ssh", "-F", str(d / "ssh_config"), "quorbel-test-host", "command -v quorbel"],
                                   capture_output=True, text=True)
            if probe.returncode == 0:
                break
            time.sleep(0.1)
        assert probe.stdout.strip() == str(bin_dir / "quorbel"), probe.stderr + (d / "sshd.log").read_text()
        yield env
    finally:
        if (d / "sshd.pid").exists():
            os.kill(int((d / "sshd.pid").read_text()), signal.SIGTERM)
        subprocess.run(["userdel", SSH_USER], capture_output=True)
        shutil.rmtree(d, ignore_errors=True)


def readme_parallel_recipe():
    readme = (SOURCE_DIR / "README.md").read_text()
    call = readme.index("\nparallel --sshlogin ")
    begin = readme.rindex("```sh\n", 0, call) + len("```sh\n")
    return readme[begin:readme.index("\n```", call)]


def test_readme_parallel_recipe_runs_on_a_second_host(ssh_host, tool, tmp_path):
    sf = pytest.importorskip("soundfile")
    recipe = readme_parallel_recipe()
    # The README's hosts are examples: here the ssh host and this machine.
    recipe = re.sub(r"--sshlogin \S+", "--sshlogin 2/quorbel-test-host,1/:", recipe, count=1)
    names = [f"take{i}" for i in range(6)]
    (tmp_path / "recordings").mkdir()
    expected_reports = ""
    for i, name in enumerate(names):
        sf.write(str(tmp_path / "recordings" / f"{name}.flac"), noise(8000 + 1000 * i, 1, seed=i), 22050)
        r = subprocess.run([tool, f"recordings/{name}.flac", f"{name}.wav"], cwd=tmp_path,
                           capture_output=True, text=True, check=True)
        expected_reports += r.stdout
    local_bin = tmp_path / "bin"
    local_bin.mkdir()
    (local_bin / "quorbel").symlink_to(tool)
    env = dict(ssh_host, PATH=f"{local_bin}:{os.environ['PATH']}", HOME=str(tmp_path))
    run = subprocess.run(["bash", "-c", "set -euo pipefail\n" + recipe], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, recipe + "\n" + run.stderr
    assert run.stdout == expected_reports  # in input order
    for name in names:
        assert (tmp_path / "robots" / f"{name}.wav").read_bytes() == (tmp_path / f"{name}.wav").read_bytes()
    log = (tmp_path / "robots.log").read_text().splitlines()[1:]
    hosts = {line.split("\t")[1] for line in log}
    assert "quorbel-test-host" in hosts, log
    assert all(line.split("\t")[6] == "0" for line in log), log
