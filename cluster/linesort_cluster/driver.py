"""The sort on a cluster, from the command line to the renamed output.

The input is cut into byte ranges that start after a line feed; a worker
sorts each with linesort into a run in the scratch directory. Samples of
the runs give keys that cut the runs into parts; a worker merges each
part's sorted pieces with linesort-task into a new output file at its
offset, which is known once the runs are cut. The new file takes the output's name once it
is complete and on the device. Messages and statuses are linesort's:
"[ERR] " lines on standard output, status 1 for a failed run, 2 for a
malformed command line."""

import argparse
import ctypes
import errno
import fcntl
import os
import re
import secrets
import shutil
import signal
import stat
import statistics
import sys
import tempfile
import threading
import time
import warnings

from linesort_cluster import ranges, sight, task_program, tasks, workers

SUCCESS, FAILURE = 0, 1
# A run's scratch directory, the file in it that says whose it is, and the
# file in it that names the run's unfinished output.
STANDARD_OUTPUT = "/dev/stdout"
SCRATCH_PREFIX = ".linesort-cluster-"
STALE = re.compile(re.escape(SCRATCH_PREFIX) + r"[0-9a-f]{12}")
OWNER = "owner"
UNFINISHED = "output"
OUTPUT_NAME = re.compile(r"\..+\.[0-9a-f]{12}\.linesort-cluster", re.DOTALL)
# A range that linesort sorts in memory on a worker without spilling.
RANGE_BYTES = 256 << 20
# Samples for each part, spread over the runs: on 1 GB of random lines in
# 15 parts the largest part came out 1.40 times the mean size with 32 of
# them, 1.02 times with 512.
SAMPLES = 512


class Stop(Exception):
    """Ends the run with a message already printed."""


class Interrupted(BaseException):
    """A signal that ends the run, as Ctrl+C does."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


def parse(arguments):
    parser = argparse.ArgumentParser(
        prog="linesort-cluster", allow_abbrev=False,
        description="Sorts the lines of a text file in byte order on a Dask cluster, "
        "with linesort doing every sort.")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running cluster's scheduler, tcp://HOST:PORT (default: a "
                        "local cluster)")
    parser.add_argument("--workers", metavar="N", type=_positive,
                        help="worker processes of the local cluster (default: the cores)")
    parser.add_argument("--linesort", metavar="PATH", help="the linesort that the workers run")
    parser.add_argument("--scratch", metavar="DIR",
                        help="directory for intermediate parts (default: the output's)")
    parser.add_argument("--phase-times", action="store_true",
                        help="print where the time went, phase by phase, on standard error")
    parser.add_argument("-i", metavar="INPUT", default="", help="Input File")
    parser.add_argument("-o", metavar="OUTPUT", default="", help="Output File")
    parser.add_argument("-t", action="store_true", help="Trim all leading and trailing spaces")
    options = parser.parse_args(arguments)
    if options.scheduler is not None and options.workers is not None:
        parser.error("--workers is for the local cluster; a running cluster has its own")
    if options.scheduler is not None:
        from distributed.comm.addressing import parse_address, parse_host_port

        try:
            parse_host_port(parse_address(options.scheduler)[1])
        except ValueError as failure:
            parser.error(f"--scheduler {options.scheduler}: {failure}")
    if options.linesort is not None and not _executable(options.linesort):
        parser.error(f"--linesort {options.linesort}: not an executable file")
    return options


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"invalid worker count: {text!r}")
    return value


def _executable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def find_linesort(given):
    """The binary that the workers run: the one given, else the one
    installed beside this program, then the build tree's, then PATH's."""
    if given is not None:
        return os.path.abspath(given)
    here = os.path.dirname(os.path.realpath(sys.argv[0]))
    for candidate in (os.path.join(here, "linesort"),
                      os.path.join(here, os.pardir, "build", "default", "linesort")):
        if _executable(candidate):
            return os.path.realpath(candidate)
    found = shutil.which("linesort")
    return os.path.realpath(found) if found else None


def error(text):
    sys.stdout.buffer.write(b"[ERR] " + os.fsencode(text) + b"\r\n")
    sys.stdout.flush()


class Progress:
    """One line on a terminal that says the phase and how much is done."""

    def __init__(self, stream):
        self.stream = stream if stream.isatty() else None
        self.shown = False

    def show(self, phase, done, total):
        if self.stream:
            self.stream.write(f"\r{phase}: {done}/{total}\x1b[K")
            self.stream.flush()
            self.shown = True

    def erase(self):
        if self.stream and self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False


class Clock:
    """Wall time by phase, and the median task's split of its own time, for
    --phase-times."""

    def __init__(self, on):
        self.on = on
        self.start = self.last = time.monotonic()
        self.lines = []

    def phase(self, name, results=(), note=""):
        if not self.on:
            return
        now = time.monotonic()
        line = f"{name}: {now - self.last:.3f} s" + (f" ({note})" if note else "")
        timed = [result["seconds"] for result in results if "seconds" in result]
        if timed:
            split = ", ".join(f"{what} {statistics.median(t[what] for t in timed):.3f} s"
                              for what in timed[0])
            line += f" (median task: {split}; {len(timed)} tasks)"
        self.lines.append(line)
        self.last = now

    def report(self):
        if self.on:
            self.lines.append(f"total: {time.monotonic() - self.start:.3f} s")
            sys.stderr.write("".join(line + "\n" for line in self.lines))


class Run:
    def __init__(self, options, progress):
        self.options = options
        self.progress = progress
        self.remote = options.scheduler is not None
        self.input = None
        self.client = None
        self.cluster = None
        self.scratch = None  # as this machine reaches it
        self.scratch_fd = None
        self.output = None  # the new file, until it takes the name
        self.output_name = None
        self.directory = None  # the output's directory, held from its creation
        self.futures = []
        self.stopping = None  # the cluster's stop, while the output is flushed
        self.clock = Clock(options.phase_times)

    def fail(self, text):
        self.progress.erase()
        error(text)
        raise Stop()

    def run(self):
        options = self.options
        if not options.i or not options.o:
            self.fail("Invalid Input/Output, Check Arguments !")
        self.open_input()
        if options.o.endswith("/") and not os.path.isdir(options.o):
            # A name that ends in a slash names a directory, or nothing.
            self.fail(f"open {options.o}: {os.strerror(errno.EISDIR)}")
        linesort = find_linesort(options.linesort)
        if linesort is None:
            self.fail("open linesort: not found beside linesort-cluster, in the build tree "
                      "or on PATH")
        task = task_program.find(linesort, sys.argv[0])
        if task is None:
            self.fail(f"open {task_program.NAME}: not found beside {linesort} or installed "
                      "with linesort-cluster")
        if self.remote:
            self.start_cluster()
            self.clock.phase("cluster started")
        self.make_scratch()
        job = {
            "linesort": linesort,
            "task": task,
            "trim": options.t,
            "input": self.shared_path(self.input, os.path.abspath(options.i)),
            "input_name": options.i,
            "scratch": self.scratch_path if self.remote else self.scratch,
            "scratch_name": self.scratch_name,
            "output_name": options.o,
        }
        # What a worker must see as this machine does. Every task checks it
        # again, as workers may join the cluster after the check here.
        seen = {job["input"]: sight.identity(self.input), self.owner_path: self.owner,
                linesort: None, task: None}
        job["sight"] = seen if self.remote else None
        size = self.opened.st_size
        if not self.remote:
            # The first attempts at the first ranges, one a worker's thread,
            # sort while Dask is imported and the cluster in this process
            # starts.
            workers = options.workers or len(os.sched_getaffinity(0))
            bounds, count = self.cut(size, workers)
            for k, (start, end) in enumerate(bounds[:workers]):
                tasks.sort_range_ahead(job, k, start, end)
            self.start_cluster()
            self.clock.phase("cluster started, the ranges sorting")
        self.pool.check(seen)
        bounds, count = self.cut(size, self.workers)
        job["samples"] = -(-SAMPLES * count // max(1, len(bounds)))
        runs = self.sort_ranges(job, bounds)
        self.clock.phase("ranges sorted", runs)
        keys = ranges.splitters([line for run in runs for line in run["samples"]], count)
        if self.remote:
            cut = self.gather("cutting", [
                self.pool.submit(tasks.cut_run, job, run["path"], run["size"], keys)
                for run in runs])
        else:
            # The runs lie on this machine: a few hundred looks into each
            # take less time here than a round of tasks.
            cut = []
            for run in runs:
                self.progress.show("cutting", len(cut), len(runs))
                cut.append(tasks.cut_run(job, run["path"], run["size"], keys))
            self.progress.show("cutting", len(cut), len(runs))
        self.check_results(cut)
        run_cuts = [result["cuts"] for result in cut]
        sizes, offsets = ranges.part_layout(run_cuts)
        self.clock.phase("runs cut", note=_balance(sizes))
        self.create_output(offsets[-1] if offsets else 0)
        job["output"] = self.shared_path(self.output, self.output_name)
        if self.remote:
            seen[job["output"]] = offsets[-1] if offsets else 0
            self.pool.check({job["output"]: seen[job["output"]]})
        parts, part_pieces = [], []
        for j, part_size in enumerate(sizes):
            pieces = [(run["path"], cut[j], cut[j + 1]) for run, cut in zip(runs, run_cuts)
                      if cut[j + 1] > cut[j]]
            if pieces:
                parts.append(self.pool.submit(tasks.sort_part, job, j, pieces, offsets[j],
                                              part_size))
                part_pieces.append(self.pieces_here(pieces))

        def written_out(k, result):
            if "error" not in result:
                tasks.release(part_pieces[k])

        written = self.gather("sorting parts", parts, written_out)
        self.check_results(written)
        self.clock.phase("parts sorted and written", written)
        self.progress.erase()
        # Nothing of the cluster is needed any more: it stops while the
        # output goes to the device.
        self.stopping = threading.Thread(target=self.stop_cluster)
        self.stopping.start()
        self.commit()
        self.clock.phase("flushed and renamed")
        return SUCCESS

    def cut(self, size, workers):
        """The input's ranges, one a worker at least, and how many parts."""
        count = max(workers, -(-size // RANGE_BYTES))
        starts = ranges.range_starts(lambda at, n: os.pread(self.input, n, at), size, count)
        return list(zip(starts, starts[1:])), count

    def open_input(self):
        path = self.options.i
        try:
            self.input = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
            self.opened = os.fstat(self.input)
        except OSError as failure:
            self.fail(f"open {path}: {os.strerror(failure.errno)}")
        if stat.S_ISDIR(self.opened.st_mode):
            self.fail(f"read {path}: is a directory")
        if not stat.S_ISREG(self.opened.st_mode):
            # Ranges are byte offsets: a stream cannot be cut into them.
            self.fail(f"read {path}: not a regular file")
        # Whether the output names the input is told now: a file that
        # another program puts under the name later is theirs to keep.
        try:
            self.names_the_input = os.path.samestat(os.stat(self.options.o), self.opened)
        except OSError:
            self.names_the_input = False

    def start_cluster(self):
        # The workers' and the scheduler's own reports are not this run's
        # messages; workers started elsewhere take the settings from the
        # environment.
        os.environ["DASK_LOGGING__DISTRIBUTED"] = "critical"
        os.environ["PYTHONWARNINGS"] = "ignore"
        warnings.simplefilter("ignore")
        import logging

        from distributed import Client, LocalCluster

        # Dask's own configuration gives some of its loggers levels of their
        # own, and reports of other modules would reach standard error
        # through the last-resort handler.
        logging.getLogger().addHandler(logging.NullHandler())
        for name in ["distributed", *logging.root.manager.loggerDict]:
            if name.startswith("distributed"):
                logging.getLogger(name).setLevel(logging.CRITICAL)
        address = self.options.scheduler
        self.remote = address is not None
        try:
            if self.remote:
                self.client = Client(address, timeout="10s")
                self.workers = len(self.client.scheduler_info()["workers"])
                if self.workers == 0:
                    self.fail(f"connect {address}: the scheduler has no workers")
            else:
                self.workers = self.options.workers or len(os.sched_getaffinity(0))
                # One worker in this process with a thread for each sort
                # starts in a tenth of the time that worker processes take:
                # a task only starts linesort and moves bytes between file
                # descriptors, which lets go of the interpreter's lock.
                # Over TCP, as a running cluster's workers are reached.
                self.cluster = LocalCluster(n_workers=1, threads_per_worker=self.workers,
                                            processes=False, protocol="tcp://",
                                            host="127.0.0.1", dashboard_address=None)
                self.client = Client(self.cluster)
        except (OSError, TimeoutError) as failure:
            self.fail(f"connect {address or 'a local cluster'}: {failure}")
        self.pool = workers.Workers(self.client, address, self.fail)
        if self.remote:
            import cloudpickle

            # Workers of a running cluster need not have this program: the
            # tasks travel with their code. The local worker runs this
            # process's own modules.
            cloudpickle.register_pickle_by_value(tasks)
            cloudpickle.register_pickle_by_value(ranges)
            cloudpickle.register_pickle_by_value(task_program)
            cloudpickle.register_pickle_by_value(sight)

    def make_scratch(self):
        given = self.options.scratch
        directory = given if given is not None else _default_scratch(self.options.o)
        self.scratch_name = directory
        parent = os.path.abspath(directory)
        _remove_stale_scratch(parent)
        try:
            self.scratch, self.owner_fd, self.owner = _make_scratch(parent)
        except OSError as failure:
            # By default the parts lie beside the output, so a directory
            # that cannot take them cannot take the output either.
            what = f"temporary file in {directory}" if given is not None else self.options.o
            self.fail(f"open {what}: {os.strerror(failure.errno)}")
        self.owner_path = os.path.join(self.scratch, OWNER)
        # The directory's name lies in a directory that others may own, who
        # could put one of their own under it at any moment: this machine
        # reaches the one made here through a descriptor of it, which must
        # hold the owner file this run holds.
        self.scratch_path = self.scratch
        try:
            self.scratch_fd = os.open(self.scratch, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW
                                      | os.O_CLOEXEC)
        except OSError as failure:
            self.fail(f"open temporary file in {directory}: {os.strerror(failure.errno)}")
        try:
            ours = os.path.samestat(os.fstat(self.owner_fd),
                                    os.stat(OWNER, dir_fd=self.scratch_fd, follow_symlinks=False))
        except OSError:
            ours = False
        if not ours:
            self.fail(f"open temporary file in {directory}: changed while being made")
        self.scratch = f"/proc/{os.getpid()}/fd/{self.scratch_fd}"

    def shared_path(self, fd, path):
        # Workers on this machine open the very file that this process
        # holds; elsewhere only the name can reach it.
        return path if self.remote else f"/proc/{os.getpid()}/fd/{fd}"

    def check_results(self, results):
        for result in results:
            if "error" in result:
                self.fail(result["error"][1])

    def sort_ranges(self, job, bounds):
        def sampled(start, end):
            # What a worker must read in its range, as this machine reads it.
            return sight.blocks(lambda at, n: os.pread(self.input, n, at), start, end,
                                sight.RANGE_BLOCKS) if self.remote else ()

        futures = [self.pool.submit(tasks.sort_range, job, k, start, end, sampled(start, end))
                   for k, (start, end) in enumerate(bounds)]
        results = self.gather("sorting ranges", futures)
        for k, result in enumerate(results):
            if "error" not in result:
                continue
            kind, detail = result["error"]
            if kind == "too-long":
                line = self.lines_before(bounds[k][0]) + detail
                self.fail(f"read {self.options.i}: line {line} is longer than 65535 bytes")
        self.check_results(results)
        return results

    def lines_before(self, offset):
        count, at = 0, 0
        while at < offset:
            piece = os.pread(self.input, min(offset - at, 16 << 20), at)
            count += piece.count(ranges.LF)
            at += len(piece)
        return count

    def gather(self, phase, futures, each=None):
        self.futures = futures
        total = len(futures)
        self.progress.show(phase, 0, total)
        return self.pool.gather(futures, lambda done: self.progress.show(phase, done, total), each)

    def pieces_here(self, pieces):
        # The workers' path of the scratch directory, as this machine reaches it.
        if not self.remote:
            return pieces
        return [(os.path.join(self.scratch, os.path.relpath(path, self.scratch_path)), start, end)
                for path, start, end in pieces]

    def create_output(self, size):
        path = self.options.o
        try:
            existing = os.stat(path)
        except OSError:
            existing = None
        # A symbolic link stays a link: the file it leads to is replaced.
        # (Not a link of /proc, such as /dev/stdout, which names no file.)
        regular = existing is not None and stat.S_ISREG(existing.st_mode)
        self.target = os.path.realpath(path) if os.path.islink(path) and (
            regular or existing is None) else os.path.abspath(path)
        if existing is not None and stat.S_ISDIR(existing.st_mode):
            self.fail(f"open {path}: is a directory")
        if existing is not None and not os.access(self.target, os.W_OK, effective_ids=True):
            self.fail(f"open {path}: {os.strerror(errno.EACCES)}")
        # A device or a pipe cannot be replaced, and a file with other names
        # would keep its old bytes under them: the sorted bytes are written
        # into it once they are complete.
        self.stream = existing is not None and (not regular or existing.st_nlink > 1)
        self.in_place = existing is not None and os.path.samestat(existing, self.opened)
        if self.names_the_input and not self.in_place:
            self.fail_changed()
        # The standard output by its name is the stream the caller set up,
        # as linesort takes it: a file redirected to keeps what it holds.
        self.standard_output = path == STANDARD_OUTPUT and not self.in_place
        if self.standard_output:
            self.stream, regular = True, False
        if existing is None or regular:
            # Every later step acts on the name in this directory.
            try:
                self.directory = os.open(os.path.dirname(self.target),
                                         os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            except OSError as failure:
                self.fail(f"open {path}: {os.strerror(failure.errno)}")
        directory = self.scratch if self.stream else os.path.dirname(self.target)
        base = os.path.basename(self.target)
        while True:
            new = f".{base}.{secrets.token_hex(6)}.linesort-cluster"
            name = os.path.join(directory, new)
            try:
                fd = (os.open(name, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
                      if self.stream else
                      os.open(new, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666,
                              dir_fd=self.directory))
                break
            except FileExistsError:
                continue
            except OSError as failure:
                self.fail(f"open {path}: {os.strerror(failure.errno)}")
        self.output, self.output_name = fd, name
        if not self.stream:
            # Only a file this run made is named: a killed run's clean-up
            # removes what the record says.
            _record(os.path.join(self.scratch, UNFINISHED), os.fsencode(name))
        if existing is not None and not self.stream:
            # The sorted file keeps the old one's owner and permissions.
            try:
                os.fchown(fd, existing.st_uid, existing.st_gid)
            except OSError:
                pass
            os.fchmod(fd, stat.S_IMODE(existing.st_mode))
        try:
            if size:
                os.posix_fallocate(fd, 0, size)
        except OSError as failure:
            self.fail(f"write {path}: {os.strerror(failure.errno)}")

    def commit(self):
        path = self.options.o
        name = os.path.basename(self.target)
        if self.in_place and not self.holds_the_file_read(name):
            self.fail_changed()
        if self.stream:
            self.write_into_stream()
            return
        try:
            os.fsync(self.output)
        except OSError as failure:
            self.fail(f"sync {path}: {os.strerror(failure.errno)}")
        new = os.path.basename(self.output_name)
        try:
            exchanged = self.in_place and _exchange(self.directory, new, name)
        except OSError as failure:
            if failure.errno == errno.ENOENT:
                self.fail_changed()  # nothing holds the name any more
            self.fail(f"sync {path}: {os.strerror(failure.errno)}")
        if exchanged:
            # The exchange is the comparison: whatever held the name came
            # out under the new file's, and goes back unless it is the file
            # that was read, so another program's file is never lost.
            if not self.holds_the_file_read(new, exchanged=True):
                try:
                    _exchange(self.directory, new, name)
                except OSError as failure:
                    # The other file keeps the new file's name and the
                    # sorted one the name: neither is removed.
                    self.output_name = None
                    self.fail(f"sync {path}: {os.strerror(failure.errno)}")
                self.fail_changed()
            _unlink(new, self.directory)  # the old file
        else:
            if self.in_place and not self.holds_the_file_read(name):
                self.fail_changed()
            try:
                os.rename(new, name, src_dir_fd=self.directory, dst_dir_fd=self.directory)
            except OSError as failure:
                self.fail(f"sync {path}: {os.strerror(failure.errno)}")
        self.output_name = None
        try:
            os.fsync(self.directory)
        except OSError as failure:
            self.fail(f"sync {path}: {os.strerror(failure.errno)}")

    def holds_the_file_read(self, name, exchanged=False):
        """Whether `name` in the output's directory is the input, as it was
        when it was opened. An exchange of names changes a file's change
        time, so after one the change time is not compared."""
        try:
            held = os.stat(name, dir_fd=self.directory, follow_symlinks=False)
        except OSError:
            return False
        return os.path.samestat(held, self.opened) and not _changed(self.opened, held,
                                                                     not exchanged)

    def fail_changed(self):
        self.fail(f"read {self.options.i}: changed while being read")

    def write_into_stream(self):
        path = self.options.o
        if self.directory is not None:
            self.rewrite()
            return
        try:
            sink = (os.dup(sys.stdout.fileno()) if self.standard_output else
                    os.open(self.target, os.O_WRONLY | os.O_CLOEXEC))
        except OSError as failure:
            self.fail(f"open {path}: {os.strerror(failure.errno)}")
        try:
            written = _write_logging_each_line(sink, self.output, os.fstat(self.output).st_size,
                                               path)
            try:
                os.fsync(sink)
            except OSError as failure:
                # A pipe or a device without a cache has nothing to flush.
                if failure.errno not in (errno.EINVAL, errno.EROFS):
                    self.fail(f"sync {path}: {os.strerror(failure.errno)}")
        finally:
            os.close(sink)
        if not written:
            raise Stop()

    def rewrite(self):
        """Writes the sorted bytes over a file with other names, from the
        new file, which is a whole flushed copy of them until the rewrite is
        done: a kill in the middle leaves it in the scratch directory."""
        path = self.options.o
        try:
            sink = os.open(os.path.basename(self.target),
                           os.O_WRONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                           dir_fd=self.directory)
        except OSError as failure:
            self.fail(f"open {path}: {os.strerror(failure.errno)}")
        try:
            if self.in_place:
                now = os.fstat(sink)
                if not os.path.samestat(now, self.opened) or _changed(self.opened, now):
                    self.fail_changed()
            size = os.fstat(self.output).st_size
            try:
                os.fsync(self.output)
                scratch = os.open(self.scratch, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
                try:
                    os.fsync(scratch)  # the copy's name
                finally:
                    os.close(scratch)
            except OSError as failure:
                self.fail(f"sync {path}: {os.strerror(failure.errno)}")
            with _HeldInterruptions():
                try:
                    # A file is rewritten only once it has room for all of
                    # it; until the first write it keeps its old bytes.
                    _reserve(sink, size)
                    at = 0
                    while at < size:
                        at += os.sendfile(sink, self.output, at, min(size - at, 1 << 30))
                    os.ftruncate(sink, size)
                except OSError as failure:
                    self.fail(f"write {path}: {os.strerror(failure.errno)}")
                try:
                    os.fsync(sink)
                except OSError as failure:
                    self.fail(f"sync {path}: {os.strerror(failure.errno)}")
        finally:
            os.close(sink)

    def scheduler_lost(self):
        # A client that lost its scheduler tries to reach it again for a
        # while, then closes and cancels what it waited for.
        return self.client is not None and self.client.status != "running"

    def stop_cluster(self):
        if not self.remote:
            # The local worker's tasks are threads of this process: their
            # linesort runs end here, or the cluster's stop would wait for
            # them.
            tasks.stop_linesort_runs()
        if self.client is not None:
            if self.futures:
                try:
                    self.client.cancel(self.futures)
                except Exception:  # the scheduler may be gone already
                    pass
            try:
                self.client.close()
            except Exception:
                pass
        if self.cluster is not None:
            self.cluster.close()

    def close(self):
        """Removes everything the run made but the output, on every way out."""
        self.progress.erase()
        if self.stopping is None:
            self.stop_cluster()
        else:
            self.stopping.join()
        if self.output_name is not None:
            _unlink(self.output_name, None if self.stream else self.directory)
        if self.directory is not None:
            os.close(self.directory)
        if self.output is not None:
            os.close(self.output)
        if self.scratch_fd is not None:
            _remove_scratch(self.scratch_fd, self.scratch_path)
            os.close(self.scratch_fd)
        elif self.scratch is not None:
            shutil.rmtree(self.scratch, ignore_errors=True)  # made, never reached
        if self.scratch is not None:
            os.close(self.owner_fd)
        if self.input is not None:
            os.close(self.input)


def _balance(sizes):
    if not sizes:
        return "no parts"
    mean = sum(sizes) / len(sizes)
    return (f"{len(sizes)} parts, the largest {max(sizes) / mean:.2f} and the smallest "
            f"{min(sizes) / mean:.2f} times their mean size")


def _changed(before, now, with_change_time=True):
    # Bytes overwritten at the same size with the modification time put
    # back still show in the change time.
    return (before.st_size, before.st_mtime_ns, before.st_nlink) != (
        now.st_size, now.st_mtime_ns, now.st_nlink) or (
        with_change_time and before.st_ctime_ns != now.st_ctime_ns)


RENAME_EXCHANGE = 2
FALLOC_FL_KEEP_SIZE = 1
LINE_WRITE_CHUNK = 1 << 20


def _reserve(fd, size):
    """Room on the device for `size` bytes of the file, its size kept."""
    if not size:
        return
    fallocate = ctypes.CDLL(None, use_errno=True).fallocate
    fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
    if fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0:
        code = ctypes.get_errno()
        if code not in (errno.EOPNOTSUPP, errno.ENOSYS):  # then the writes find out
            raise OSError(code, os.strerror(code))


def _write_all(sink, data):
    """Bytes written of `data`, and the failure that stopped it, if any."""
    done = 0
    while done < len(data):
        try:
            done += os.write(sink, data[done:])
        except OSError as failure:
            return done, failure
    return done, None


def _log_write_failure(path, failure):
    stamp = time.strftime("%Y/%m/%d %H:%M:%S ")
    sys.stderr.buffer.write(f"{stamp}[ERR] write {path}: ".encode() + os.fsencode(
        os.strerror(failure.errno)) + b"\r\n")
    sys.stderr.flush()


def _write_logging_each_line(sink, source, size, path):
    """Writes the sorted file `source` into a device or a pipe as linesort
    does: in large requests until one fails; then the line with the failing
    byte is logged once, and every later line goes in a request of its own,
    each failure logged and the line skipped. True when all went out."""
    at, each_line = 0, False
    while at < size:
        chunk = os.pread(source, min(size - at, LINE_WRITE_CHUNK), at)
        # Whole lines only: every line of the sorted file ends in an LF.
        chunk = chunk[:chunk.rindex(ranges.LF) + 1]
        if not each_line:
            done, failure = _write_all(sink, chunk)
            if failure is None:
                at += len(chunk)
                continue
            _log_write_failure(path, failure)
            each_line = True
            # The rest of the failing line is not sent.
            at += chunk.index(ranges.LF, done) + 1
            continue
        start = 0
        while start < len(chunk):
            end = chunk.index(ranges.LF, start) + 1
            failure = _write_all(sink, chunk[start:end])[1]
            if failure is not None:
                _log_write_failure(path, failure)
            start = end
        at += len(chunk)
    return not each_line


def _exchange(directory, first, second):
    """Swaps two names in `directory` in one step. False where the file
    system or the system cannot; an OSError for any other failure."""
    libc = ctypes.CDLL(None, use_errno=True)
    try:
        renameat2 = libc.renameat2
    except AttributeError:
        return False
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                          ctypes.c_uint]
    if renameat2(directory, os.fsencode(first), directory, os.fsencode(second),
                 RENAME_EXCHANGE) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False
    raise OSError(code, os.strerror(code))


def _boot():
    """This machine's boot, which tells its runs from other machines' in a
    shared scratch directory."""
    try:
        with open("/proc/sys/kernel/random/boot_id", "rb") as handle:
            return handle.read().strip()
    except OSError:
        return b""


def _make_scratch(parent):
    """A new scratch directory in `parent`, the file that says whose it is
    and the lock on that file, held until the run ends: a directory under
    its final name always has its owner file locked while the run lives.
    Returns the directory, the locked file and the bytes in it."""
    while True:
        token = secrets.token_hex(6)
        final = os.path.join(parent, SCRATCH_PREFIX + token)
        making = final + ".new"
        try:
            os.mkdir(making, 0o700)
            break
        except FileExistsError:
            continue
    try:
        owner = os.open(os.path.join(making, OWNER), os.O_RDWR | os.O_CREAT | os.O_EXCL
                        | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(owner, fcntl.LOCK_EX | fcntl.LOCK_NB)
            content = b"%s %d %s\n" % (_boot(), os.getpid(), secrets.token_hex(16).encode())
        except OSError:
            # Without a lock nothing tells a run that lives from one that
            # was killed: this directory is never taken for stale.
            content = b"- %d %s\n" % (os.getpid(), secrets.token_hex(16).encode())
        os.write(owner, content)
        os.rename(making, final)
    except OSError:
        shutil.rmtree(making, ignore_errors=True)
        raise
    return os.path.realpath(final), owner, content


def _remove_stale_scratch(parent):
    """Removes what killed runs of this machine's current boot left in
    `parent`: scratch directories whose owner file no process holds
    locked, and the unfinished output each names. Anything else is left
    alone; a run of another machine, or of this one before it restarted,
    cannot be told from one that lives."""
    boot = _boot()
    try:
        with os.scandir(parent) as listing:
            entries = [entry for entry in listing if STALE.fullmatch(entry.name)
                       and entry.is_dir(follow_symlinks=False)]
    except OSError:
        return
    for entry in entries:
        try:
            owner = os.open(os.path.join(entry.path, OWNER),
                            os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(owner, fcntl.LOCK_EX | fcntl.LOCK_NB)
            mine = boot and os.read(owner, 200).split(b" ")[0] == boot
        except OSError:
            mine = False  # a run that lives, or a file system without locks
        try:
            locked = os.fstat(owner)
            if mine and locked.st_uid == os.getuid() and os.path.samestat(
                    locked, os.lstat(os.path.join(entry.path, OWNER))):
                _remove_unfinished_output(os.path.join(entry.path, UNFINISHED))
                shutil.rmtree(entry.path, ignore_errors=True)
        except OSError:
            pass
        finally:
            os.close(owner)


def _default_scratch(output):
    """Beside the output, as linesort's own temporary files; for a device
    or a pipe, which has no files beside it, the system's temporary
    directory."""
    try:
        mode = os.stat(output).st_mode
        special = not (stat.S_ISREG(mode) or stat.S_ISDIR(mode))
    except OSError:
        special = False
    special = special or output == STANDARD_OUTPUT
    return tempfile.gettempdir() if special else os.path.dirname(output) or "."


def _remove_scratch(fd, path):
    """Empties the scratch directory through its descriptor `fd`, then
    removes its name `path` if that still names it."""
    try:
        names = os.listdir(fd)
    except OSError:
        names = []
    for name in names:
        try:
            os.unlink(name, dir_fd=fd)
        except IsADirectoryError:
            shutil.rmtree(name, ignore_errors=True, dir_fd=fd)
        except OSError:
            pass
    try:
        if os.path.samestat(os.fstat(fd), os.lstat(path)):
            os.rmdir(path)
    except OSError:
        pass


def _record(path, content):
    """Names the unfinished output for the clean-up after a killed run;
    without the record, that file would only stay behind."""
    try:
        with open(path, "wb") as handle:
            handle.write(content)
    except OSError:
        pass


def _remove_unfinished_output(record):
    try:
        with open(record, "rb") as handle:
            path = os.fsdecode(handle.read())
    except OSError:
        return
    if OUTPUT_NAME.fullmatch(os.path.basename(path)):
        try:
            if stat.S_ISREG(os.lstat(path).st_mode):
                os.unlink(path)
        except OSError:
            pass


def _unlink(path, directory=None):
    try:
        if directory is None:
            os.unlink(path)
        else:
            os.unlink(os.path.basename(path), dir_fd=directory)
    except OSError:
        pass


def _interrupt(number, frame):
    raise Interrupted(number)


class _HeldInterruptions:
    """Holds back the signals that end the run while a file is rewritten,
    so that it is never left half rewritten but by a kill; the first one
    then ends the run as it would have."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __enter__(self):
        self.caught = []
        self.handlers = {number: signal.signal(number, self.catch) for number in self.SIGNALS}
        return self

    def catch(self, number, frame):
        self.caught.append(number)

    def __exit__(self, *failure):
        for number, handler in self.handlers.items():
            signal.signal(number, handler)
        if self.caught and failure[0] is None:
            if self.caught[0] == signal.SIGINT:
                raise KeyboardInterrupt()
            raise Interrupted(self.caught[0])
        return False


def main(arguments=None):
    options = parse(sys.argv[1:] if arguments is None else arguments)
    signal.signal(signal.SIGTERM, _interrupt)
    signal.signal(signal.SIGHUP, _interrupt)
    run = Run(options, Progress(sys.stderr))
    try:
        return run.run()
    except Stop:
        return FAILURE
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except Interrupted as interruption:
        return 128 + interruption.number
    except Exception as failure:  # the scheduler lost, a worker's failure
        run.progress.erase()
        if run.scheduler_lost():
            error(f"sort {options.i}: lost the scheduler at {options.scheduler or 'the local cluster'}")
        else:
            where = options.scheduler or "the local cluster"
            error(f"sort {options.i}: {where} failed: {type(failure).__name__}: {failure}")
        return FAILURE
    finally:
        run.close()
        run.clock.phase("cluster stopped, parts removed")
        run.clock.report()
