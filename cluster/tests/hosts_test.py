"""linesort-cluster across hosts: each host a network namespace on a
bridge with its own mount (a private /tmp), PID and UTS namespaces, the
storage shared under the same path outside /tmp. The scheduler runs on one
host, workers on two others; the program sorts from this machine, in a
mount namespace of its own that sees the storage as the hosts do. A host
that cannot see the storage and one that sees a stale copy of the input
are left out; a whole host lost in the middle of a run changes nothing;
with no good host left the run names every worker and why.

Needs root (namespaces, links); skips otherwise. Only 10.231.0.0/24 on the
test's own bridge and loopback carry traffic."""

import fcntl
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import unittest

import cluster_case
from cluster_case import PATIENCE, PYTHON, run_linesort, wait_for

# Bounds how long a broken run may hang; the test waits for events.
NETWORK = "10.231.0"
BRIDGE_HOST = 254
PORT = 8786
# Other runs of this test on the machine would use the same addresses.
LOCK = "/run/lock/linesort-cluster-hosts.lock"


def command(*arguments):
    subprocess.run(arguments, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def missing_tools():
    if os.geteuid() != 0:
        return "needs root, for network, mount, PID and UTS namespaces"
    for tool in ("ip", "unshare", "dask-scheduler", "dask-worker"):
        if shutil.which(tool) is None:
            return f"needs {tool}"
    return None


class Hosts:
    """Hosts on this machine, each a network namespace on one bridge, made
    and removed as one. Everything made is listed as it is made, so that
    close() removes it also after a failure half-way."""

    def __init__(self):
        self.tag = os.urandom(2).hex()
        self.bridge = f"ls{self.tag}br"
        self.hosts = {}  # number: (namespace, link, process)
        self.environment = dict(os.environ, DASK_LOGGING__DISTRIBUTED="critical",
                                PYTHONWARNINGS="ignore")
        self.lock = open(LOCK, "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        command("ip", "link", "add", self.bridge, "type", "bridge")
        self.made_bridge = True
        command("ip", "addr", "add", f"{NETWORK}.{BRIDGE_HOST}/24", "dev", self.bridge)
        command("ip", "link", "set", self.bridge, "up")

    def start(self, number, program, mounts=()):
        """Starts host `number` at 10.231.0.NUMBER running `program`, after
        the shell commands `mounts` in its mount namespace."""
        namespace, link = f"ls{self.tag}h{number}", f"ls{self.tag}v{number}"
        command("ip", "netns", "add", namespace)
        self.hosts[number] = (namespace, None, None)
        command("ip", "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns",
                namespace)
        self.hosts[number] = (namespace, link, None)
        command("ip", "link", "set", link, "master", self.bridge, "up")
        command("ip", "-n", namespace, "addr", "add", f"{NETWORK}.{number}/24", "dev", "eth0")
        command("ip", "-n", namespace, "link", "set", "eth0", "up")
        command("ip", "-n", namespace, "link", "set", "lo", "up")
        setup = " && ".join(["mount -t tmpfs tmpfs /tmp", f"hostname host{number}", *mounts])
        process = subprocess.Popen(
            ["ip", "netns", "exec", namespace, "unshare", "--mount", "--pid", "--uts", "--fork",
             "--mount-proc", "sh", "-c", setup + ' && exec "$@"', "sh", *program],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.environment, cwd="/")
        self.hosts[number] = (namespace, link, process)

    def scheduler(self, number):
        self.start(number, ["dask-scheduler", "--host", f"{NETWORK}.{number}", "--port",
                            str(PORT), "--no-dashboard"])
        self.address = f"tcp://{NETWORK}.{number}:{PORT}"

    def workers(self, number, count, mounts=()):
        self.start(number, ["dask-worker", self.address, "--host", f"{NETWORK}.{number}",
                            "--nworkers", str(count), "--nthreads", "1", "--no-dashboard"],
                   mounts)

    def wait_for_workers(self, count):
        subprocess.run([PYTHON, "-c", "import sys; from distributed import Client; "
                        "Client(sys.argv[1], timeout=60).wait_for_workers(int(sys.argv[2]))",
                        self.address, str(count)], check=True, timeout=PATIENCE,
                       env=self.environment)

    def all_workers(self):
        info = subprocess.run(
            [PYTHON, "-c", "import json, sys; from distributed import Client; "
             "print(json.dumps(list(Client(sys.argv[1]).scheduler_info()['workers'])))",
             self.address], check=True, capture_output=True, text=True, timeout=PATIENCE,
            env=self.environment)
        return json.loads(info.stdout)

    def workers_of(self, number):
        return [worker for worker in self.all_workers()
                if worker.startswith(f"tcp://{NETWORK}.{number}:")]

    def lose(self, number):
        """Ends host `number` at once, with everything in it: its first
        process, the child of unshare, takes all the others along."""
        process = self.hosts[number][2]
        wait_for(lambda: self._first(process) is not None, f"host {number} to start")
        os.kill(self._first(process), signal.SIGKILL)
        process.wait(timeout=PATIENCE)

    @staticmethod
    def _first(process):
        try:
            with open(f"/proc/{process.pid}/task/{process.pid}/children") as handle:
                children = handle.read().split()
        except OSError:
            return None
        return int(children[0]) if children else None

    def close(self):
        for number, (namespace, link, process) in reversed(list(self.hosts.items())):
            if process is not None:
                if process.poll() is None:
                    first = self._first(process)
                    if first is not None:
                        os.kill(first, signal.SIGKILL)
                    process.kill()
                process.wait()
            if link is not None:
                subprocess.run(["ip", "link", "del", link], stderr=subprocess.DEVNULL)
            subprocess.run(["ip", "netns", "del", namespace], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "link", "del", self.bridge], stderr=subprocess.DEVNULL)
        self.lock.close()


def lines(seed, count):
    chance = random.Random(seed)
    return b"".join(bytes(chance.choice(b"abcdefghij @") for _ in range(chance.randint(0, 40)))
                    + b"\n" for _ in range(count))


@unittest.skipIf(missing_tools(), missing_tools())
class HostsTest(unittest.TestCase):
    def setUp(self):
        # Shared storage: a directory (the disk) bound onto the same path
        # outside /tmp, which every host has of its own, in every host that
        # sees it and in the namespace the program runs in; this process
        # reaches the files through the disk's own path.
        self.disk = tempfile.mkdtemp(prefix="linesort-cluster-disk-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, self.disk, ignore_errors=True)
        self.storage = tempfile.mkdtemp(prefix="linesort-cluster-shared-", dir="/var/tmp")
        self.addCleanup(os.rmdir, self.storage)
        self.mount = f"mount --bind {self.disk} {self.storage}"
        # The runs on another shared file system than the input's, so that
        # the workers reach the input by its path, which a host with a
        # stale copy sees otherwise (on the input's own file system they
        # reach it through a link in the run's directory).
        self.scratch = tempfile.mkdtemp(prefix="linesort-cluster-hosts-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.hosts = Hosts()
        self.addCleanup(self.hosts.close)

    def shared(self, name):
        """A file's path on the shared storage, as the hosts see it."""
        return os.path.join(self.storage, name)

    def here(self, name):
        return os.path.join(self.disk, name)

    def write(self, name, data):
        with open(self.here(name), "wb") as handle:
            handle.write(data)

    def read(self, name):
        with open(self.here(name), "rb") as handle:
            return handle.read()

    def sort(self, linesort, output):
        """Starts the program on this machine, with the storage mounted."""
        return subprocess.Popen(
            ["unshare", "--mount", "sh", "-c", self.mount + ' && exec "$@"', "sh", PYTHON,
             cluster_case.OPTIONS.program, "--scheduler", self.hosts.address, "--linesort",
             linesort, "--scratch", self.scratch, "-i", self.shared("input"), "-o",
             self.shared(output), "-t"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_blind_and_stale_hosts_are_left_out_and_a_lost_host_changes_nothing(self):
        data = lines(1, 40000)
        self.write("input", data)
        expected = run_linesort("-i", self.here("input"), "-o", "/dev/stdout", "-t").stdout
        # The same size, other bytes: as a copy made before the last change.
        stale = os.path.join(self.disk, "stale")
        os.mkdir(stale)
        with open(os.path.join(stale, "input"), "wb") as handle:
            handle.write(data.replace(b"@", b"#"))
        # Each linesort notes its host; the first range's stops at a gate
        # (on the shared storage) until the test has lost its host.
        gate = self.shared("gate")
        os.mkdir(self.here("gate"))
        with open(self.here("linesort"), "w") as handle:
            handle.write(f"""#!/bin/sh
hostname >> {gate}/hosts
case " $* " in *" -t "*)
  if mkdir {gate}/taken 2>/dev/null; then
    hostname > {gate}/host.new && mv {gate}/host.new {gate}/host
    while [ ! -e {gate}/release ]; do sleep 0.05; done
  fi ;;
esac
exec {cluster_case.OPTIONS.linesort} "$@"
""")
        os.chmod(self.here("linesort"), 0o755)

        hosts = self.hosts
        hosts.scheduler(1)
        hosts.workers(2, 2, [self.mount])
        hosts.workers(3, 2, [self.mount])
        hosts.workers(4, 1)  # the storage's path is an empty directory there
        hosts.workers(5, 1, [self.mount, f"mount --bind {stale}/input {self.shared('input')}"])
        hosts.wait_for_workers(6)

        with self.sort(self.shared("linesort"), "output") as run:
            held = self.here("gate/host")
            wait_for(lambda: os.path.exists(held) or run.poll() is not None,
                     "a range's linesort at the gate")
            with open(held) as handle:
                host = handle.read().strip()
            self.assertIn(host, ("host2", "host3"))
            hosts.lose(int(host[-1]))
            open(self.here("gate/release"), "w").close()
            out, err = run.communicate(timeout=PATIENCE)
        self.assertEqual((run.returncode, out), (0, b""), err)
        self.assertEqual(self.read("output"), expected)
        self.assertLessEqual(set(self.read("gate/hosts").decode().split()), {"host2", "host3"})
        for place in (self.disk, self.scratch):
            self.assertEqual([name for name in os.listdir(place) if "linesort-cluster" in name],
                             [])

        # With the other good host lost too, only the blind and the stale
        # are left: the run names them and why, and leaves the output.
        hosts.lose(5 - int(host[-1]))
        wait_for(lambda: len(hosts.all_workers()) == 2, "the scheduler to lose the workers")
        blind, stale_worker = hosts.workers_of(4), hosts.workers_of(5)
        source = self.shared("input")
        with self.sort(cluster_case.OPTIONS.linesort, "output") as run:
            out, err = run.communicate(timeout=PATIENCE)
        named = sorted([(blind[0], f"{source}: No such file or directory"),
                        (stale_worker[0], f"{source}: another file than this machine's")])
        self.assertEqual((run.returncode, out.decode()), (1, (
            f"[ERR] check {hosts.address}: no worker left that sees the files as this machine "
            "does (shared storage under the same paths is needed): "
            + "; ".join(f"worker {worker}: {why}" for worker, why in named) + "\r\n")), err)
        self.assertEqual(self.read("output"), expected)


if __name__ == "__main__":
    cluster_case.main()
