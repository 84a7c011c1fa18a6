"""The sort on a cluster, from the command line to the committed output.

The input is cut into byte ranges that start after a line feed; a worker
sorts each with linesort into a run in the run's own directory. Samples of
the runs give keys that cut the runs into parts; a worker merges each
part's sorted pieces with linesort-task into the new output file at its
offset, which is known once the runs are cut. The new file takes the output's place once
it is complete and on the device (see output.py)."""

import errno
import fcntl
import os
import secrets
import signal
import stat
import sys
import tempfile
import threading
import warnings

from linesort_cluster import (commit_task, errors, files, job as jobs, linesort_runs, output,
                              ranges, scratch, sight, task_program, tasks, workers)
from linesort_cluster.errors import Failure, Interrupted, TaskFailure, TooLong
from linesort_cluster.front import (FAILURE, NOT_FOUND, SUCCESS, Clock, Progress, error,
                                    find_linesort, parse)

# A range that linesort sorts in memory on a worker without spilling.
RANGE_BYTES = 256 << 20
# Samples for each part, spread over the runs: on 1 GB of random lines in
# 15 parts the largest part came out 1.40 times the mean size with 32 of
# them, 1.02 times with 512.
SAMPLES = 512
COPY_CHUNK = 1 << 20


class Run:
    def __init__(self, options, progress):
        self.options = options
        self.progress = progress
        self.remote = options.scheduler is not None
        self.input = None  # the descriptor that was read
        self.source = None  # its Place, for a file named on the command line
        self.opened = None
        self.copied = False  # a stream, copied into the run's directory
        self.target = None  # OUTPUT's Place, for a file
        self.stream = None  # else how OUTPUT is reached
        self.in_place = False
        self.client = None
        self.cluster = None
        self.directories = []
        self.home = self.scratch = None
        self.new = None
        self.committer = None  # the task program that commits a file sorted into itself
        self.futures = []
        self.stopping = None  # the cluster's stop, while the output is committed
        self.clock = Clock(options.phase_times)

    def fail(self, text):
        raise Failure(text)

    def run(self):
        options = self.options
        if not options.i or not options.o:
            self.fail("Invalid Input/Output, Check Arguments !")
        self.open_input()
        self.resolve_output()
        linesort = find_linesort(options.linesort)
        if linesort is None:
            self.fail(NOT_FOUND)
        task = task_program.find(linesort, sys.argv[0])
        if task is None:
            self.fail(f"open {task_program.NAME}: not found beside {linesort} or installed "
                      "with linesort-cluster")
        self.make_directories()
        self.new = output.NewOutput(options.o, self.target, self.stream, self.home, self.opened)
        if self.in_place:
            self.start_committer(task)
        if self.copied:
            self.copy_input()
        job = self.job(linesort, task)
        size = self.opened.st_size
        if self.remote:
            self.start_cluster()
            self.clock.phase("cluster started")
        else:
            # The first attempts at the first ranges, one a worker's thread,
            # sort while Dask is imported and the cluster in this process
            # starts.
            workers = options.workers or len(os.sched_getaffinity(0))
            bounds, count = self.cut(size, workers)
            for k, (start, end) in enumerate(bounds[:workers]):
                tasks.sort_range_ahead(job, self.scratch.fd, k, start, end)
            self.start_cluster()
            self.clock.phase("cluster started, the ranges sorting")
        self.pool.check(job.sight)
        bounds, count = self.cut(size, self.workers)
        job.samples = -(-SAMPLES * count // max(1, len(bounds)))
        runs = self.sort_ranges(job, bounds)
        self.clock.phase("ranges sorted", runs)
        keys = ranges.splitters([line for run in runs for line in run["samples"]], count)
        if self.remote:
            cut = self.gather("cutting runs", [
                self.pool.submit(tasks.cut_run, job.fields(), run["path"], run["size"], keys)
                for run in runs])
        else:
            # The runs lie on this machine: a few hundred looks into each
            # take less time here than a round of tasks.
            cut = []
            for run in runs:
                self.progress.show("cutting runs", len(cut), len(runs))
                cut.append(tasks.cut_run(job, run["path"], run["size"], keys))
            self.progress.show("cutting runs", len(cut), len(runs))
        self.check_results(cut)
        run_cuts = [result["cuts"] for result in cut]
        sizes, offsets = ranges.part_layout(run_cuts)
        self.clock.phase("runs cut", note=ranges.balance(sizes))
        length = offsets[-1] if offsets else 0
        shared = self.committer.create(length) if self.committer else None
        if shared is not None:
            job.output = shared
            job.output_identity = commit_task.identity(shared)
        else:
            self.new.create(length, rewritten=self.committer is not None)
            job.output = scratch.OUTPUT
        parts, part_pieces = [], []
        for j, part_size in enumerate(sizes):
            pieces = [(run["path"], cut[j], cut[j + 1]) for run, cut in zip(runs, run_cuts)
                      if cut[j + 1] > cut[j]]
            if pieces:
                parts.append(self.pool.submit(tasks.sort_part, job.fields(), j, pieces,
                                              offsets[j], part_size))
                part_pieces.append(pieces)

        def written_out(k, result):
            if "error" not in result:
                tasks.release(self.scratch.fd, part_pieces[k])

        written = self.gather("sorting parts", parts, written_out)
        self.check_results(written)
        self.clock.phase("parts sorted and written", written)
        self.progress.erase()
        # Nothing of the cluster is needed any more: it stops while the
        # output is committed.
        self.stopping = threading.Thread(target=self.stop_cluster)
        self.stopping.start()
        if self.committer is not None:
            self.committer.commit()
        else:
            self.new.commit()
        self.clock.phase("flushed and renamed")
        return SUCCESS

    def cut(self, size, workers):
        """The input's ranges, one a worker at least, and how many parts."""
        count = max(workers, -(-size // RANGE_BYTES))
        starts = ranges.range_starts(lambda at, n: os.pread(self.input, n, at), size, count)
        return list(zip(starts, starts[1:])), count

    def open_input(self):
        path = self.options.i
        number = files.caller_stream(path)
        if number is not None:
            self.input = files.duplicate_stream(path, number, writing=False)
        else:
            self.source = files.resolve(path)
            # Its links were followed when it was resolved, but for one that
            # leads to a device: a link under its name to a file or a
            # directory was put there since.
            flags = os.O_RDONLY | os.O_CLOEXEC
            if not self.source.special:
                flags |= os.O_NOFOLLOW
            try:
                self.input = os.open(self.source.name, flags, dir_fd=self.source.directory)
            except OSError as failure:
                if failure.errno == errno.ELOOP and flags & os.O_NOFOLLOW:
                    self.fail(f"read {path}: changed while being read")
                self.fail(f"open {path}: {os.strerror(failure.errno)}")
        self.opened = os.fstat(self.input)
        if stat.S_ISDIR(self.opened.st_mode):
            self.fail(f"read {path}: is a directory")
        # Ranges are byte offsets: a stream (and the caller's stream, which
        # is read on from where the caller left it) is copied into the
        # run's directory first.
        self.copied = number is not None or not stat.S_ISREG(self.opened.st_mode)
        if not self.copied:
            self.lock(fcntl.LOCK_SH)

    def lock(self, kind):
        try:
            fcntl.flock(self.input, kind | fcntl.LOCK_NB)
        except OSError as failure:
            if failure.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                self.fail(f"lock {self.options.i}: another linesort run is using the file")

    def resolve_output(self):
        path = self.options.o
        number = files.caller_stream(path)
        if number is not None:
            self.stream = files.duplicate_stream(path, number, writing=True)
            return
        if path.endswith("/") and not os.path.isdir(path):
            # A name that ends in a slash names a directory, or nothing.
            self.fail(f"open {path}: {os.strerror(errno.EISDIR)}")
        if self.source is not None and os.path.abspath(path) == os.path.abspath(self.options.i):
            # One name resolved once: whatever is put under it later is not
            # taken for another file.
            self.target = self.source
        else:
            self.target = files.resolve(path)
        state = self.target.state
        if state is not None and stat.S_ISDIR(state.st_mode):
            self.fail(f"open {path}: is a directory")
        if state is not None and not (stat.S_ISREG(state.st_mode)
                                      or stat.S_ISLNK(state.st_mode)):
            # A device or a pipe is written once the sorted bytes are
            # complete. (A link here was put under the name after it was
            # resolved: the new file takes its place.)
            self.stream = os.path.join(os.path.realpath(f"/proc/self/fd/{self.target.directory}"),
                                       self.target.name)
            self.target = None
            return
        if state is not None and stat.S_ISREG(state.st_mode) and not os.access(
                self.target.name, os.W_OK, dir_fd=self.target.directory, effective_ids=True):
            self.fail(f"open {path}: {os.strerror(errno.EACCES)}")
        self.in_place = self.source is not None and (
            self.target.same_entry(self.source)
            or (state is not None and os.path.samestat(state, self.opened)))

    def start_committer(self, task):
        """The task program decides by handle whether the run is in place,
        takes the lock and the lease, and commits (commit_task.py)."""
        self.committer = commit_task.CommitTask(task, self.input, self.new.make(),
                                                self.options.i, self.options.o)
        if not self.committer.in_place:
            self.committer = None
            self.in_place = False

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

            # The tasks travel with their code to a running cluster's
            # workers. The local worker runs this process's own modules.
            for module in (tasks, linesort_runs, sight, ranges, errors, jobs, task_program,
                           commit_task):
                cloudpickle.register_pickle_by_value(module)

    def make_directories(self):
        """The run's own directory beside OUTPUT, which holds the new
        output until it takes OUTPUT's place, and the one for the sorted
        ranges: the same, unless --scratch names another place, or OUTPUT
        is a device or a pipe (then the system's temporary directory)."""
        secret = secrets.token_hex(16).encode()
        given = self.options.scratch
        if self.target is not None:
            beside = f"/proc/{os.getpid()}/fd/{self.target.directory}"
            self.home = self.make_directory(beside, secret, f"open {self.options.o}")
        if given is not None or self.home is None:
            place = given if given is not None else tempfile.gettempdir()
            self.scratch = self.make_directory(place, secret, f"open temporary file in {place}")
        else:
            self.scratch = self.home
        self.home = self.home or self.scratch

    def make_directory(self, parent, secret, failing):
        scratch.remove_stale(parent)
        try:
            made = scratch.RunDirectory(parent, secret)
        except OSError as failure:
            self.fail(f"{failing}: {os.strerror(failure.errno) if failure.errno else failure}")
        self.directories.append(made)
        return made

    def copy_input(self):
        path = self.options.i
        try:
            copy = os.open(tasks.INPUT, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                           | os.O_CLOEXEC, 0o600, dir_fd=self.scratch.fd)
        except OSError as failure:
            self.fail(f"open temporary file in {self.scratch_name()}: "
                      f"{os.strerror(failure.errno)}")
        done = 0
        while True:
            self.progress.show_bytes("copying the input", done)
            try:
                data = os.read(self.input, COPY_CHUNK)
            except OSError as failure:
                os.close(copy)
                self.fail(f"read {path}: {os.strerror(failure.errno)}")
            if not data:
                break
            try:
                at = 0
                while at < len(data):
                    at += os.write(copy, data[at:])
            except OSError as failure:
                os.close(copy)
                self.fail(f"write temporary file in {self.scratch_name()}: "
                          f"{os.strerror(failure.errno)}")
            done += len(data)
        os.close(self.input)
        self.input = copy
        self.opened = os.fstat(copy)

    def scratch_name(self):
        given = self.options.scratch
        if given is not None:
            return given
        return os.path.dirname(self.options.o) or "." if self.target else tempfile.gettempdir()

    def job(self, linesort, task):
        made = jobs.Job(linesort=linesort, task=task, trim=self.options.t,
                        input=f"/proc/{os.getpid()}/fd/{self.input}", input_name=self.options.i,
                        scratch=self.scratch.local(), scratch_name=self.scratch_name(),
                        output_name=self.options.o)
        if self.remote:
            made.scratch = self.scratch.path
            made.home = self.home.path
            # Workers elsewhere reach the file that this machine opened
            # through a name of it in the run's own directory, where nobody
            # else can put another; only where it cannot have one there, by
            # its path.
            made.input = tasks.INPUT
            if not self.copied:
                try:
                    os.link(f"/proc/self/fd/{self.input}", tasks.INPUT,
                            dst_dir_fd=self.scratch.fd)
                except OSError:
                    made.input = os.path.abspath(self.options.i)
        else:
            made.home = self.home.local()
        made.directories = {
            reach: sight.run_directory(os.geteuid(), directory.secret)
            for reach, directory in ((made.scratch, self.scratch), (made.home, self.home))}
        if not self.remote:
            return made
        # What a worker must see as this machine does. Every task checks it
        # again, as workers may join the cluster after the check here.
        shown = (os.path.join(made.scratch, tasks.INPUT) if made.input == tasks.INPUT
                 else made.input)
        made.sight = {shown: sight.identity(self.input), **made.directories, linesort: None,
                      task: None}
        return made

    def check_results(self, results):
        for result in results:
            failure = result.get("error")
            if isinstance(failure, TaskFailure):
                self.fail(failure.text)

    def sort_ranges(self, job, bounds):
        def sampled(start, end):
            # What a worker must read in its range, as this machine reads it.
            return sight.blocks(lambda at, n: os.pread(self.input, n, at), start, end,
                                sight.RANGE_BLOCKS) if self.remote else ()

        futures = [self.pool.submit(tasks.sort_range, job.fields(), k, start, end,
                                    sampled(start, end))
                   for k, (start, end) in enumerate(bounds)]
        results = self.gather("sorting ranges", futures)
        for k, result in enumerate(results):
            failure = result.get("error")
            if isinstance(failure, TooLong):
                line = ranges.lines_before(lambda at, n: os.pread(self.input, n, at),
                                           bounds[k][0]) + failure.line
                self.fail(f"read {self.options.i}: line {line} is longer than 65535 bytes")
        self.check_results(results)
        return results

    def gather(self, phase, futures, each=None):
        self.futures = futures
        total = len(futures)
        self.progress.show(phase, 0, total)
        return self.pool.gather(futures, lambda done: self.progress.show(phase, done, total), each)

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
        if self.committer is not None:
            # Without its commit it discards what it made.
            self.committer.finish()
        if self.new is not None:
            self.new.close()
        for made in self.directories:
            made.remove()
        for place in (self.target, self.source):
            if place is not None and place.directory is not None:
                place.close()
                place.directory = None
        if isinstance(self.stream, int):
            os.close(self.stream)
        if self.input is not None:
            os.close(self.input)


def _interrupt(number, frame):
    raise Interrupted(number)


def main(arguments=None):
    files.hold_standard_streams()
    options = parse(sys.argv[1:] if arguments is None else arguments)
    signal.signal(signal.SIGTERM, _interrupt)
    signal.signal(signal.SIGHUP, _interrupt)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    run = Run(options, Progress())
    try:
        return run.run()
    except Failure as failure:
        run.progress.erase()
        if failure.text is not None:
            error(failure.text)
        return FAILURE
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except Interrupted as interruption:
        return 128 + interruption.number
    except Exception as failure:  # the scheduler lost, a worker's failure
        run.progress.erase()
        where = options.scheduler or "the local cluster"
        if run.scheduler_lost():
            error(f"sort {options.i}: lost the scheduler at {where}")
        else:
            error(f"sort {options.i}: {where} failed: {type(failure).__name__}: {failure}")
        return FAILURE
    finally:
        try:
            run.close()
        except Exception:  # nothing of a failed clean-up may hide the status
            pass
        run.clock.phase("cluster stopped, parts removed")
        run.clock.report()
