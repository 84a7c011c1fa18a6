"""linesort-cluster when things go wrong: a worker killed or the scheduler
lost in the middle of a job on a cluster of separate processes over TCP,
failures that end the run with one message and status 1 and leave the
output as it was, an interruption, and its own option errors."""

import fcntl
import json
import os
import random
import re
import shlex
import signal
import subprocess
import tempfile
import time

import cluster_case
from cluster_case import PATIENCE, PYTHON, ClusterCase, run_cluster, run_linesort, wait_for

# Waits for events that the programs announce, never for a moment in time:
# this only bounds how long a broken run may hang.
STAMP = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
# The calls that windows are opened in, by their number on x86-64, as
# /proc/PID/syscall shows the call a process is stopped in; and how long a
# delayed call waits, the window that a test acts in once it sees the
# program stopped there.
CALL_NUMBERS = {"write": 1, "sendfile": 40, "openat": 257, "fallocate": 285,
                "renameat2": 316}
DELAY = "delay_enter=3000000"


def lines(seed, count):
    chance = random.Random(seed)
    return b"".join(bytes(chance.choice(b"abcdefghij ") for _ in range(chance.randint(0, 24)))
                    + b"\n" for _ in range(count))


def stand_in(path, body):
    """A program in linesort's place: a shell script."""
    with open(path, "w") as handle:
        handle.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def gated(path, gate, phase, real, then="exit 1"):
    """A linesort that stops its first run of `phase` until `gate/release`
    exists, after writing its worker's process id to `gate/worker`, and
    then fails (or does what `then` says). Ranges are sorted with -t (the
    tests trim), parts without."""
    return stand_in(path, f"""case " $* " in *" -t "*) phase=ranges ;; *) phase=parts ;; esac
if [ "$phase" = {phase} ] && mkdir {gate}/taken 2>/dev/null; then
  echo "$*" > {gate}/arguments
  echo $PPID > {gate}/worker.new && mv {gate}/worker.new {gate}/worker
  while [ ! -e {gate}/release ]; do sleep 0.05; done
  {then}
fi
exec {real} "$@"
""")


def gated_task(path, gate, then="exit 1"):
    """The task program, stopped on its first run (a part's merge) as
    gated() stops linesort, and then failing (or doing what `then` says).
    The environment it gives makes the program under test run it."""
    stand_in(path, f"""if mkdir {gate}/taken 2>/dev/null; then
  echo "$*" > {gate}/arguments
  echo $PPID > {gate}/worker.new && mv {gate}/worker.new {gate}/worker
  while [ ! -e {gate}/release ]; do sleep 0.05; done
  {then}
fi
exec {cluster_case.OPTIONS.task} "$@"
""")
    return with_task(path)


def with_task(path):
    return dict(os.environ, LINESORT_CLUSTER_TASK=path)


def wait_at_gate(gate, run, what):
    """Waits until a gated linesort of the running `run` stops at `gate`;
    returns the process id of the worker that runs it."""
    worker = os.path.join(gate, "worker")
    wait_for(lambda: os.path.exists(worker) or run.poll() is not None, what)
    with open(worker) as handle:
        return int(handle.read())


def not_seen(address, whys):
    """The message of a run that no worker is left for, the workers left
    out for `whys` (patterns), in the order of their addresses."""
    workers = "; ".join(rf"worker tcp://127\.0\.0\.1:\d+: {why}" for why in whys)
    return (rf"^\[ERR\] check {re.escape(address)}: no worker left that sees the files as this "
            r"machine does \(shared storage under the same paths is needed\): "
            rf"{workers}\r\n$")


def missing(directory):
    """A file in `directory`, or the directory itself, that a worker does not
    see: the input, or the run's own directory, which the input's name
    lies in."""
    return rf"{re.escape(directory)}(/[^;\r\n]+)?: No such file or directory"


class TcpCluster:
    """A scheduler and three workers (or `workers`), each its own process,
    on 127.0.0.1. With `hidden`, the last `blind` workers see an empty
    directory there."""

    def __init__(self, directory, hidden=None, workers=3, blind=1):
        self.processes = []
        self.quiet = dict(os.environ, DASK_LOGGING__DISTRIBUTED="critical")
        info = os.path.join(directory, f"scheduler-{os.urandom(4).hex()}.json")
        self.processes.append(subprocess.Popen(
            ["/usr/bin/dask-scheduler", "--host", "127.0.0.1", "--port", "0",
             "--dashboard-address", ":0", "--scheduler-file", info],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.quiet, cwd=directory))
        wait_for(lambda: os.path.exists(info) and os.path.getsize(info) > 0, "the scheduler")
        with open(info) as handle:
            self.address = json.load(handle)["address"]
        for number in range(workers):
            self.add(hidden if number >= workers - blind else None, wait=False)
        self.wait_for_workers(workers)

    def add(self, hidden=None, wait=True):
        """Starts one more worker, which sees an empty directory at `hidden`."""
        worker = ["/usr/bin/dask-worker", self.address, "--nthreads", "1", "--no-nanny",
                  "--no-dashboard"]
        if hidden:
            worker = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs hidden "$0" && exec "$@"',
                      hidden] + worker
        self.processes.append(subprocess.Popen(
            worker, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.quiet,
            cwd="/"))
        if wait:
            self.wait_for_workers(len(self.processes) - 1)

    def wait_for_workers(self, count):
        subprocess.run([PYTHON, "-c", "import sys; from distributed import Client; "
                        "Client(sys.argv[1]).wait_for_workers(int(sys.argv[2]))", self.address,
                        str(count)], check=True, timeout=PATIENCE, env=self.quiet)

    def sort(self, linesort, source, output, env=None):
        """Starts the program on this cluster, trimming `source` into
        `output` with `linesort` on the workers."""
        return subprocess.Popen(
            [PYTHON, cluster_case.OPTIONS.program, "--scheduler", self.address,
             "--linesort", linesort, "-i", source, "-o", output, "-t"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)

    def stop(self):
        for process in reversed(self.processes):
            process.kill()
            process.wait()


class Traced:
    """The program on a local cluster under strace, which injects
    `injections` into the calls of its main thread alone (the one that
    creates, rewrites and renames the output), in a session of its own."""

    def __init__(self, injections, *arguments, trace=()):
        tracer = ["strace", "-o", os.devnull]
        for path in trace:  # only calls on these paths count
            tracer += ["-P", path]
        for injection in injections:
            tracer += ["-e", "inject=" + injection]
        self.process = subprocess.Popen(
            tracer + [PYTHON, cluster_case.OPTIONS.program, "--workers", "2", "--linesort",
                      cluster_case.OPTIONS.linesort, *arguments],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        python = os.path.realpath(PYTHON)

        def program():
            try:
                with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children") as handle:
                    children = handle.read().split()
                return next((int(child) for child in children
                             if os.readlink(f"/proc/{child}/exe") == python), None)
            except OSError:
                return None

        wait_for(lambda: program() or self.process.poll() is not None, "the program to start")
        self.pid = program()

    def wait_until_in(self, call, holding=()):
        """Waits until the program is held in `call`; with `holding`, in the
        call that gave it a descriptor of one of those paths (a delay on
        its exit), which none of the calls before it did."""
        def stopped_there():
            try:
                with open(f"/proc/{self.pid}/syscall") as handle:
                    if handle.read().split()[0] != str(CALL_NUMBERS[call]):
                        return False
                if not holding:
                    return True
                place = f"/proc/{self.pid}/fd"
                return any(os.readlink(os.path.join(place, fd)) in holding
                           for fd in os.listdir(place))
            except (OSError, IndexError):
                return False

        wait_for(lambda: stopped_there() or self.process.poll() is not None, "the call " + call)
        if self.process.poll() is not None:
            raise AssertionError(f"the run ended before {call}: {self.process.communicate()}")

    def finish(self):
        out, err = self.process.communicate(timeout=PATIENCE)
        # The workers of a run that was killed stop with it.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        return self.process.returncode, out, err


class TracedCommit(Traced):
    """The program on a local cluster with its commit of a file sorted into
    itself, the task program's, under strace, which injects `injections`
    into the task's calls (on the paths `trace` alone, where given). `pid`
    is the task's, `driver` the program's."""

    def __init__(self, injections, *arguments, trace=()):
        task = os.environ["LINESORT_CLUSTER_TASK"]
        tracer = ["strace", "-o", os.devnull]
        for path in trace:
            tracer += ["-P", path]
        for injection in injections:
            tracer += ["-e", "inject=" + injection]
        self.place = tempfile.TemporaryDirectory(prefix="linesort-traced-task-")
        # Leaks are not looked for under a tracer, which a sanitized build
        # cannot do.
        wrapper = stand_in(os.path.join(self.place.name, "task"),
                           '[ "$1" = commit ] && ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}'
                           f'detect_leaks=0" exec {shlex.join(tracer)} {shlex.quote(task)} '
                           f'"$@"\nexec {shlex.quote(task)} "$@"\n')
        self.process = subprocess.Popen(
            [PYTHON, cluster_case.OPTIONS.program, "--workers", "2", "--linesort",
             cluster_case.OPTIONS.linesort, *arguments], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True,
            env=dict(os.environ, LINESORT_CLUSTER_TASK=wrapper))
        self.driver = self.process.pid
        real = os.path.realpath(task)

        def committer(parent=self.driver):
            try:
                with open(f"/proc/{parent}/task/{parent}/children") as handle:
                    children = [int(child) for child in handle.read().split()]
            except OSError:
                return None
            for child in children:
                try:
                    if os.readlink(f"/proc/{child}/exe") == real:
                        return child
                except OSError:
                    continue
                found = committer(child)
                if found is not None:
                    return found
            return None

        wait_for(lambda: committer() or self.process.poll() is not None, "the commit to start")
        self.pid = committer()

    def finish(self):
        try:
            return super().finish()
        finally:
            self.place.cleanup()


class InPlaceTest(ClusterCase):
    """A file sorted into itself keeps linesort's guarantees: another
    program's change in the middle of the run wins, and a file with other
    names is rewritten from a whole copy."""

    def test_a_change_while_it_is_sorted_fails_the_run_and_stays(self):
        data = lines(8, 20000)

        def save_another():
            with open(self.path("theirs"), "wb") as handle:
                handle.write(b"their save\n")
            os.rename(self.path("theirs"), self.path("data"))
            return b"their save\n"

        def overwrite_keeping_the_time():
            before = os.stat(self.path("data"))
            theirs = data.translate(bytes.maketrans(b"abcdefghij", b"ABCDEFGHIJ"))
            with open(self.path("data"), "r+b") as handle:
                handle.write(theirs)
            os.utime(self.path("data"), ns=(before.st_atime_ns, before.st_mtime_ns))
            return theirs

        def append():
            with open(self.path("data"), "ab") as handle:
                handle.write(b"more\n")
            return data + b"more\n"

        # name, the call held open, what the other program does there
        cases = [
            ("another file saved under the name at the exchange", "renameat2", save_another),
            ("the bytes overwritten at the same size, the time put back", "fallocate",
             overwrite_keeping_the_time),
            ("an append just before the exchange", "renameat2", append),
        ]
        for name, call, change in cases:
            with self.subTest(name):
                self.write("data", data)
                run = TracedCommit([f"{call}:{DELAY}:when=1"], "-i", self.path("data"), "-o",
                                   self.path("data"))
                run.wait_until_in(call)
                theirs = change()
                status, out, err = run.finish()
                self.assertEqual((status, out, err), (1, f"[ERR] read {self.path('data')}: "
                                 "changed while being read\r\n".encode(), b""))
                self.assertEqual(self.read("data"), theirs)
                self.assert_nothing_left()

    def test_another_file_saved_under_the_name_while_a_range_is_sorted_stays(self):
        gate = self.path("gate")
        os.mkdir(gate)
        # Without -t every linesort call looks like a part's: the first is
        # the range's.
        program = gated(self.path("linesort"), gate, "parts", cluster_case.OPTIONS.linesort,
                        then=":")
        path = self.write("data", lines(11, 20000))
        run = subprocess.Popen(
            [PYTHON, cluster_case.OPTIONS.program, "--workers", "1", "--linesort", program,
             "-i", path, "-o", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_at_gate(gate, run, "the range to be sorted")
        with open(self.path("theirs"), "wb") as handle:
            handle.write(b"their save\n")
        os.rename(self.path("theirs"), path)
        open(os.path.join(gate, "release"), "w").close()
        out, err = run.communicate(timeout=PATIENCE)
        self.assertEqual((run.returncode, out, err),
                         (1, f"[ERR] read {path}: changed while being read\r\n".encode(), b""))
        self.assertEqual(self.read("data"), b"their save\n")
        self.assert_nothing_left()

    def test_where_names_cannot_be_exchanged_a_rename_replaces_the_file(self):
        data = lines(10, 5000)
        expected = run_linesort("-i", self.write("data", data), "-o", "/dev/stdout").stdout
        run = TracedCommit(["renameat2:error=EINVAL:when=1"], "-i", self.path("data"), "-o",
                           self.path("data"))
        self.assertEqual(run.finish(), (0, b"", b""))
        self.assertEqual(self.read("data"), expected)
        self.assert_nothing_left()

    def test_a_file_that_another_run_uses_is_refused_at_once(self):
        data = lines(13, 2000)
        expected = run_linesort("-i", self.write("data", data), "-o", "/dev/stdout").stdout
        busy = (1, f"[ERR] lock {self.path('data')}: another linesort run is using the "
                "file\r\n".encode(), b"")
        # the other run's lock, whether this run sorts the file into itself,
        # how it ends
        cases = [
            ("a run that rewrites it", fcntl.LOCK_EX, False, busy),
            ("a run that reads it, against one that sorts it into itself", fcntl.LOCK_SH, True,
             busy),
            ("a run that reads it, against another reader", fcntl.LOCK_SH, False,
             (0, b"", b"")),
        ]
        for name, kind, in_place, ending in cases:
            with self.subTest(name):
                self.write("data", data)
                output = self.path("data") if in_place else self.path("sorted")
                with open(self.path("data"), "rb") as other:
                    fcntl.flock(other, kind)
                    got = run_cluster("--workers", "2", "-i", self.path("data"), "-o", output)
                self.assertEqual((got.returncode, got.stdout, got.stderr), ending)
                self.assertEqual(self.read("data"), data)
                if ending[0] == 0:
                    self.assertEqual(self.read("sorted"), expected)
                    os.unlink(self.path("sorted"))
                self.assert_nothing_left()

    def test_a_killed_rewrite_s_copy_is_kept_beside_the_file_and_left_by_the_next_run(self):
        data = b"".join(b"  %d  \n" % n for n in random.Random(9).sample(range(100000), 3000))
        self.write("data", data)
        os.link(self.path("data"), self.path("other"))
        expected = run_linesort("-i", self.path("data"), "-o", "/dev/stdout").stdout
        # Killed once the file holds the sorted bytes, before it is cut and
        # flushed: part sorted, as far as anyone can tell.
        run = TracedCommit(["ftruncate:signal=KILL:when=1"], "-i", self.path("data"), "-o",
                           self.path("data"), trace=[self.path("data")])
        self.assertEqual(run.finish(), (128 + signal.SIGKILL, b"", b""))
        self.assertNotEqual(self.read("data"), data, "the rewrite had begun")
        copies = [name for name in os.listdir(self.root)
                  if re.fullmatch(r"\.data\.linesort-copy-[0-9a-f]{8}", name)]
        self.assertEqual(len(copies), 1, os.listdir(self.root))
        kept = os.path.join(self.root, copies[0])
        # The next runs of any job there leave the copy where it is.
        source = self.write("input", lines(12, 100))
        for number in (1, 2):
            got = run_cluster("--workers", "2", "-i", source, "-o", self.path(f"out-{number}"))
            self.assertEqual((got.returncode, got.stdout, got.stderr), (0, b"", b""))
        with open(kept, "rb") as handle:
            self.assertEqual(handle.read(), expected)
        # The README's recipe puts it in place under every name.
        subprocess.run(["sh", "-c", 'cat "$1" > "$2" && rm "$1"', "sh", kept, self.path("data")],
                       check=True)
        self.assertEqual((self.read("data"), self.read("other")), (expected, expected))
        self.assert_nothing_left()

    def test_a_file_with_another_name_is_rewritten_from_a_whole_copy(self):
        data = b"".join(b"  %d  \n" % n for n in random.Random(9).sample(range(100000), 3000))
        with self.subTest("interrupted in the rewrite"):
            trimmed = self.write("data-trimmed", data)
            os.link(trimmed, self.path("other-trimmed"))
            expected = run_linesort("-i", trimmed, "-o", "/dev/stdout", "-t").stdout
            run = TracedCommit([f"write:{DELAY}:when=1"], "-i", trimmed, "-o", trimmed, "-t",
                               trace=[trimmed])
            run.wait_until_in("write")
            os.kill(run.driver, signal.SIGTERM)
            status, out, err = run.finish()
            self.assertEqual((status, out, err), (128 + signal.SIGTERM, b"", b""))
            self.assertEqual((self.read("data-trimmed"), self.read("other-trimmed")),
                             (expected, expected), "the rewrite is finished first")
            for directory, _, names in os.walk(self.root):
                self.assertEqual([n for n in names if n.startswith(".data-trimmed.")], [],
                                 directory)


class RunningClusterTest(ClusterCase):
    def test_a_worker_killed_mid_job_changes_nothing(self):
        data = lines(1, 30000)
        for phase in ("ranges", "parts"):
            with self.subTest(phase):
                gate = self.path(f"gate-{phase}")
                os.mkdir(gate)
                program, env = cluster_case.OPTIONS.linesort, None
                if phase == "ranges":
                    program = gated(self.path("linesort-ranges"), gate, phase, program)
                else:
                    env = gated_task(self.path("task-parts"), gate)
                source = self.write("input", data)
                output = self.path(f"output-{phase}")
                cluster = TcpCluster(self.root)
                try:
                    run = cluster.sort(program, source, output, env)
                    os.kill(wait_at_gate(gate, run, "a worker's sort or merge to start"),
                            signal.SIGKILL)
                    open(os.path.join(gate, "release"), "w").close()
                    out, err = run.communicate(timeout=PATIENCE)
                finally:
                    cluster.stop()
                expected = run_linesort("-i", source, "-o", "/dev/stdout", "-t").stdout
                self.assertEqual((run.returncode, out), (0, b""), err)
                self.assertEqual(self.read(f"output-{phase}"), expected)
                self.assert_nothing_left()


    def test_a_program_killed_on_a_living_worker_is_run_again(self):
        # As the out-of-memory killer would: the first linesort of a range,
        # or the first merge of a part, dies by SIGKILL; its worker lives.
        data = lines(12, 20000)
        source = self.write("input", data)
        expected = run_linesort("-i", source, "-o", "/dev/stdout", "-t").stdout
        once = 'mkdir "$0.taken" 2>/dev/null && kill -9 $$\n'
        real = cluster_case.OPTIONS.linesort
        cases = [
            ("a range's linesort", stand_in(self.path("linesort-once"),
                                            once + f'exec {real} "$@"\n'), None),
            ("a part's merge", real, with_task(stand_in(
                self.path("task-once"), once + f'exec {cluster_case.OPTIONS.task} "$@"\n'))),
        ]
        for name, linesort, env in cases:
            with self.subTest(name):
                output = self.path("output")
                cluster = TcpCluster(self.root)
                try:
                    run = cluster.sort(linesort, source, output, env)
                    out, err = run.communicate(timeout=PATIENCE)
                finally:
                    cluster.stop()
                self.assertEqual((run.returncode, out), (0, b""), err)
                self.assertEqual(self.read("output"), expected)
                self.assertTrue(any(name.endswith(".taken") for name in os.listdir(self.root)))
                self.assert_nothing_left()

    def test_the_scheduler_lost_mid_job_leaves_the_output(self):
        gate = self.path("gate")
        os.mkdir(gate)
        env = gated_task(self.path("task"), gate)
        source = self.write("input", lines(6, 20000))
        output = self.write("output", b"old\n")
        cluster = TcpCluster(self.root)
        try:
            run = cluster.sort(cluster_case.OPTIONS.linesort, source, output, env)
            wait_at_gate(gate, run, "a part to be sorted")
            cluster.processes[0].kill()
            out, err = run.communicate(timeout=PATIENCE)
            open(os.path.join(gate, "release"), "w").close()
        finally:
            cluster.stop()
        self.assertEqual((run.returncode, out, err), (1, f"[ERR] sort {source}: lost the "
                         f"scheduler at {cluster.address}\r\n".encode(), b""))
        self.assertEqual(self.read("output"), b"old\n")
        self.assert_nothing_left()


    def test_workers_without_the_shared_storage_are_left_out_and_none_left_stops_the_run(self):
        source = self.write("input", lines(7, 1000))
        expected = run_linesort("-i", source, "-o", "/dev/stdout").stdout
        for blind in (1, 3):
            with self.subTest(blind=blind):
                output = self.write("output", b"old\n")
                cluster = TcpCluster(self.root, hidden=self.root, blind=blind)
                try:
                    got = run_cluster("--scheduler", cluster.address, "-i", source, "-o", output)
                finally:
                    cluster.stop()
                if blind < 3:
                    self.assertEqual((got.returncode, got.stdout), (0, b""), got.stderr)
                    self.assertEqual(self.read("output"), expected)
                else:
                    self.assertEqual(got.returncode, 1)
                    self.assertRegex(got.stdout.decode(),
                                     not_seen(cluster.address, [missing(self.root)] * 3))
                    self.assertEqual(self.read("output"), b"old\n")
                self.assert_nothing_left()


    def test_a_worker_that_joins_without_the_shared_storage_is_not_used(self):
        # One worker holds the only range at a gate; a worker that does not
        # see the files joins, and the first one dies: the newcomer is
        # checked, found blind, and no worker is left.
        gate = self.path("gate")
        os.mkdir(gate)
        program = gated(self.path("linesort"), gate, "ranges", cluster_case.OPTIONS.linesort)
        source = self.write("input", lines(8, 1000))
        output = self.write("output", b"old\n")
        cluster = TcpCluster(self.root, workers=1)
        try:
            run = cluster.sort(program, source, output)
            worker = wait_at_gate(gate, run, "the range to be sorted")
            cluster.add(hidden=self.root)
            os.kill(worker, signal.SIGKILL)
            out, err = run.communicate(timeout=PATIENCE)
            open(os.path.join(gate, "release"), "w").close()
        finally:
            cluster.stop()
        self.assertEqual(run.returncode, 1, err)
        # The workers are named in the order of their addresses.
        whys = ["lost", missing(self.root)]
        self.assertTrue(any(re.match(not_seen(cluster.address, order), out.decode())
                            for order in (whys, whys[::-1])), out)
        self.assertEqual(self.read("output"), b"old\n")
        self.assert_nothing_left()


class FailureTest(ClusterCase):
    def test_failures_match_linesort(self):
        source = self.write("input", lines(2, 100))
        # A directory inside the test's own, as the runs go beside the output.
        os.mkdir(self.path("directory"))
        cases = [
            ("missing input", self.path("missing"), self.path("output")),
            ("output directory missing", source, self.path("missing/output")),
            ("output is a directory", source, self.path("directory")),
            ("output is a file with a slash after it", source, source + "/"),
            ("output is a missing name with a slash after it", source, self.path("output/")),
            # A line that cannot be written is logged, each with its time.
            ("output that takes no byte", source, "/dev/full"),
        ]
        for name, given, output in cases:
            with self.subTest(name):
                expected = run_linesort("-i", given, "-o", output)
                got = run_cluster("--workers", "2", "-i", given, "-o", output)
                self.assertEqual((got.returncode, got.stdout, re.sub(STAMP, b"", got.stderr)),
                                 (expected.returncode, expected.stdout,
                                  re.sub(STAMP, b"", expected.stderr)))
                self.assertEqual(expected.returncode, 1)
                self.assertFalse(os.path.exists(self.path("output")))
                self.assert_nothing_left()

    def test_failing_linesort_on_a_worker_leaves_the_output(self):
        real = cluster_case.OPTIONS.linesort
        # name, the program that fails, what it does, how the message says
        cases = [
            ("in the ranges", "linesort", 'echo "[ERR] broken"; exit 3\n',
             "ended with status 3: \\[ERR\\] broken"),
            ("silent", "linesort", "exit 0\n", "ended with status 0 and no output"),
            ("in the parts", "linesort-task", "kill -9 $$\n", "was killed by signal 9"),
            ("in the parts, with a message", "linesort-task",
             'echo "[ERR] write elsewhere: gone"; exit 1\n', None),
        ]
        source = self.write("input", lines(3, 20000))
        for name, failing, body, how in cases:
            with self.subTest(name):
                program = stand_in(self.path("failing"), body)
                output = self.write("output", b"old\n")
                linesort, env = (program, None) if failing == "linesort" else (
                    real, with_task(program))
                got = run_cluster("--workers", "2", "--linesort", linesort, "-i", source, "-o",
                                  output, "-t", env=env)
                self.assertEqual(got.returncode, 1)
                self.assertRegex(got.stdout.decode(), rf"^\[ERR\] sort {re.escape(source)}: "
                                 rf"{failing} on tcp://127\.0\.0\.1:\d+ {how}\r\n$"
                                 if how else r"^\[ERR\] write elsewhere: gone\r\n$")
                self.assertEqual(self.read("output"), b"old\n")
                self.assert_nothing_left()

    def test_full_scratch_space_leaves_the_output(self):
        source = self.write("input", lines(4, 20000))
        output = self.write("output", b"old\n")
        scratch = self.path("scratch")
        os.mkdir(scratch)
        # The small file system lives only inside this shell, which lists
        # what the run left in it.
        script = ('mount -t tmpfs -o size=64k scratch "$1" || exit 99; shift\n'
                  'scratch=$1; shift; "$@"; echo "status $?"; ls -A "$scratch"')
        got = subprocess.run(
            ["unshare", "-m", "sh", "-c", script, "sh", scratch, scratch, PYTHON,
             cluster_case.OPTIONS.program, "--linesort", cluster_case.OPTIONS.linesort,
             "--workers", "2", "--scratch", scratch, "-i", source, "-o", output],
            capture_output=True, timeout=PATIENCE)
        self.assertEqual(got.stdout, f"[ERR] write temporary file in {scratch}: No space left on "
                         "device\r\nstatus 1\n".encode(), got.stderr)
        self.assertEqual(self.read("output"), b"old\n")
        self.assert_nothing_left()

    def test_interruption_removes_the_parts(self):
        source = self.write("input", lines(5, 20000))
        # As from a terminal, the signal reaches the workers' linesort runs
        # too; sent to the program alone, it stops them itself.
        cases = [("SIGINT", signal.SIGINT, True), ("SIGTERM", signal.SIGTERM, True),
                 ("SIGTERM to the program alone", signal.SIGTERM, False)]
        for name, number, to_group in cases:
            with self.subTest(name):
                gate = self.path(f"gate-{name.replace(' ', '-')}")
                os.mkdir(gate)
                env = gated_task(self.path("task"), gate)
                output = self.write("output", b"old\n")
                run = subprocess.Popen(
                    [PYTHON, cluster_case.OPTIONS.program, "--workers", "2", "--linesort",
                     cluster_case.OPTIONS.linesort, "-i", source, "-o", output, "-t"],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                    env=env)
                wait_at_gate(gate, run, "a part to be sorted")
                self.assertTrue(any(os.path.exists(os.path.join(self.root, name, "output"))
                                    for name in os.listdir(self.root)),
                                "the new output exists by now, in the run's directory")
                if to_group:
                    os.killpg(run.pid, number)
                else:
                    os.kill(run.pid, number)
                out, err = run.communicate(timeout=PATIENCE)
                open(os.path.join(gate, "release"), "w").close()
                self.assertEqual((run.returncode, out), (128 + number, b""), err)
                self.assertEqual(self.read("output"), b"old\n")
                self.assert_nothing_left()

    def test_a_directory_put_in_the_scratch_directory_s_place_is_never_written(self):
        # Whoever owns the output's directory may rename the run's scratch
        # directory while a range is sorted and put one of her own under
        # its name, with a link to another file under each name that
        # linesort was given: the run goes on in the directory it made.
        gate = self.path("gate")
        os.mkdir(gate)
        program = gated(self.path("linesort"), gate, "ranges", cluster_case.OPTIONS.linesort,
                        then=":")
        source = self.write("input", lines(10, 2000))
        expected = run_linesort("-i", source, "-o", "/dev/stdout", "-t").stdout
        victim = self.write("victim", b"precious\n")
        run = subprocess.Popen(
            [PYTHON, cluster_case.OPTIONS.program, "--workers", "1", "--linesort", program,
             "-i", source, "-o", self.path("output"), "-t"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_at_gate(gate, run, "a range to be sorted")
        [scratch] = [name for name in os.listdir(self.root)
                     if name.startswith(".linesort-cluster-") and "." not in name[1:]]
        os.rename(self.path(scratch), self.path("moved"))
        os.mkdir(self.path(scratch))
        with open(os.path.join(gate, "arguments")) as handle:
            planted = [word for word in handle.read().split()
                       if os.path.dirname(word) == self.path(scratch)]
        for name in planted:
            os.symlink(victim, name)
        open(os.path.join(gate, "release"), "w").close()
        out, err = run.communicate(timeout=PATIENCE)
        self.assertEqual((run.returncode, out), (0, b""), err)
        self.assertEqual(self.read("output"), expected)
        self.assertEqual(self.read("victim"), b"precious\n")
        self.assertEqual(sorted(os.listdir(self.path(scratch))),
                         sorted(os.path.basename(name) for name in planted))
        self.assertEqual(os.listdir(self.path("moved")), [])

    def test_the_next_run_removes_what_a_killed_run_left(self):
        source = self.write("input", lines(9, 20000))
        expected = run_linesort("-i", source, "-o", "/dev/stdout", "-t").stdout
        real = cluster_case.OPTIONS.linesort

        def held_run(name, then):
            gate = self.path(f"gate-{name}")
            os.mkdir(gate)
            env = gated_task(self.path(f"task-{name}"), gate, then)
            run = subprocess.Popen(
                [PYTHON, cluster_case.OPTIONS.program, "--workers", "2", "--linesort", real,
                 "-i", source, "-o", self.path(f"output-{name}"), "-t"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, env=env)
            wait_at_gate(gate, run, "a part to be sorted")
            return run, gate

        def left():
            return {name for name in os.listdir(self.root) if "linesort-cluster" in name}

        # A run that lives on through the others, and a directory that
        # only looks like a run's: the next run keeps both.
        living, living_gate = held_run("living", ":")
        living_left = left()
        look_alike = self.path(".linesort-cluster-0123456789ab")
        os.mkdir(look_alike)
        self.write(".linesort-cluster-0123456789ab/owner", b"someone else's\n")
        killed, killed_gate = held_run("killed", "exit 1")
        os.killpg(killed.pid, signal.SIGKILL)
        killed.communicate(timeout=PATIENCE)
        open(os.path.join(killed_gate, "release"), "w").close()
        self.assertGreater(left(), living_left | {os.path.basename(look_alike)},
                           "the killed run leaves its scratch and its unfinished output")

        got = run_cluster("--workers", "2", "-i", source, "-o", self.path("output-next"), "-t")
        self.assertEqual((got.returncode, got.stdout), (0, b""), got.stderr)
        self.assertEqual(self.read("output-next"), expected)
        self.assertEqual(left(), living_left | {os.path.basename(look_alike)})

        open(os.path.join(living_gate, "release"), "w").close()
        out, err = living.communicate(timeout=PATIENCE)
        self.assertEqual((living.returncode, out), (0, b""), err)
        self.assertEqual(self.read("output-living"), expected)
        self.assertEqual(left(), {os.path.basename(look_alike)})

    def test_option_errors_end_with_status_two(self):
        source = self.write("input", b"a\n")
        cases = [
            ["--workers", "0"],
            ["--workers", "many"],
            ["--linesort", self.path("none")],
            ["--scheduler", "tcp://127.0.0.1:1", "--workers", "2"],
            ["--scheduler", "no-port"],
            ["--unknown"],
        ]
        for arguments in cases:
            with self.subTest(arguments):
                got = run_cluster(*arguments, "-i", source, "-o", self.path("output"))
                self.assertEqual((got.returncode, got.stdout), (2, b""))
                self.assertIn(b"usage: linesort-cluster", got.stderr)
                self.assertFalse(os.path.exists(self.path("output")))


if __name__ == "__main__":
    cluster_case.main()
