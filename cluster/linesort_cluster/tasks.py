"""What the workers run: linesort over byte ranges of files, cuts of the
sorted runs, and the task program's merge of each part's sorted pieces
into the output. Each task gives back a plain value: a result, or an
`error` entry that the driver turns into its message, for a failure that
would come again wherever the task ran. What another worker or another
try may not meet is raised, for Dask to run the task again: a worker that
does not see the run's files (sight.blind()), a program that died on a
living worker (died()).

linesort reads its input through a pipe that a small feeder process fills
straight from the files (splice, no copy through Python) and writes its
output into another pipe that it inherits, so that its messages keep
standard output for themselves."""

import errno
import fcntl
import mmap
import os
import re
import secrets
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from linesort_cluster import ranges, sight, task_program

PIPE_SIZE = 1 << 20
CHUNK = 1 << 20
# fallocate(2)'s modes that free a file's bytes and keep its size.
PUNCH_HOLE, KEEP_SIZE = 0x02, 0x01
DIED = "linesort-cluster: a program died"
TOO_LONG = re.compile(rb"^\[ERR\] read /dev/stdin: line (\d+) is longer than 65535 bytes\r\n$")


def failure(operation, path, reason):
    return {"error": ("message", f"{operation} {path}: {reason}")}


def system_failure(operation, path, code):
    return failure(operation, path, os.strerror(code))


class Outcome:
    """How one linesort run went: its status and messages, the bytes moved
    into the sink, or the failure of the task's own reads and writes."""

    def __init__(self):
        self.status = None
        self.messages = b""
        self.written = 0
        self.error = None
        # When linesort started, and when its first sorted byte came out:
        # before that it read and sorted, after it wrote.
        self.started = time.monotonic()
        self.first_output = None


def _widen(fd):
    try:
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
    except OSError:
        pass  # a smaller pipe is slower, not wrong


def run_linesort(linesort, trim, pieces, sink, sink_offset, scratch, names):
    """Runs linesort on the concatenation of `pieces` (path, start, end),
    putting its output into the open file `sink` from `sink_offset` on.
    `names` says how messages name the pieces' files ("read"), the sink
    ("write") and the scratch directory ("scratch")."""
    return finish_linesort(start_linesort(linesort, trim, pieces, names), sink, sink_offset,
                           names)


class Started:
    """A linesort run and its feeder, started: linesort reads and sorts its
    input on its own, and waits with its output until finish_linesort()
    takes it."""

    def __init__(self):
        self.outcome = Outcome()
        self.output = self.into = None
        self.messages = None
        self.process = self.feeder = None

    def abandon(self):
        """Ends the run that nobody will take: its processes killed."""
        for process in (self.process, self.feeder):
            if process is not None:
                process.kill()
                process.communicate()
        with _running().lock:
            _running().processes.discard(self.process)
        for fd in (self.output, self.into):
            if fd is not None:
                os.close(fd)
        if self.messages is not None:
            self.messages.close()


def start_linesort(linesort, trim, pieces, names):
    started = Started()
    outcome = started.outcome
    # An unnamed pipe that linesort inherits: a name for it in the scratch
    # directory could be swapped for a link by whoever owns the directory
    # around it, and linesort would write wherever that leads. This process
    # keeps the write end too, so the end of linesort's output is told by
    # its exit, not by an end of file.
    try:
        started.output, started.into = os.pipe2(os.O_CLOEXEC)
    except OSError as error:
        outcome.error = system_failure("open", names["scratch"], error.errno)
        return started
    os.set_blocking(started.output, False)
    _widen(started.output)
    command = _dying_with_worker() + [linesort, "-i", "/dev/stdin", "-o",
                                      f"/dev/fd/{started.into}"]
    if trim:
        command.append("-t")
    started.messages = tempfile.TemporaryFile()
    running = _running()
    with running.lock:
        if running.stopped:
            outcome.error = failure("sort", names["read"], "the run was stopped")
            return started
        started.process = subprocess.Popen(command, stdin=subprocess.PIPE,
                                           stdout=started.messages, stderr=subprocess.STDOUT,
                                           pass_fds=(started.into,))
        running.processes.add(started.process)
    started.feeder = _start_feeder(started.process, pieces)
    return started


def finish_linesort(started, sink, sink_offset, names):
    """Waits for the run of start_linesort(), putting its output into the
    open file `sink` from `sink_offset` on."""
    outcome, process = started.outcome, started.process
    try:
        if process is None:
            return outcome
        running = _running()
        try:
            _fed(started.feeder, outcome, names["read"])
            if outcome.error is None:
                _drain(process, started.output, sink, sink_offset, outcome, names["write"])
        finally:
            if outcome.error is not None and process.poll() is None:
                process.kill()
            outcome.status = process.wait()
            with running.lock:
                running.processes.discard(process)
        started.messages.seek(0)
        outcome.messages = started.messages.read()
        return outcome
    finally:
        for fd in (started.output, started.into):
            if fd is not None:
                os.close(fd)
        if started.messages is not None:
            started.messages.close()


class _Running:
    """The linesort runs of this process's tasks. Tasks of a cluster in
    this process run on threads, which nothing can stop from outside: a run
    that ends early kills their linesort runs, and no more start."""

    def __init__(self):
        self.lock = threading.Lock()
        self.processes = set()
        self.stopped = False


# Made on first use: tasks that travel to a running cluster's workers with
# their code take this process's value along, and a lock does not travel.
_RUNNING = None


def _running():
    global _RUNNING
    if _RUNNING is None:
        _RUNNING = _Running()
    return _RUNNING


def stop_linesort_runs():
    """Kills the linesort runs that tasks in this process started and
    keeps new ones from starting."""
    running = _running()
    with running.lock:
        running.stopped = True
        for process in running.processes:
            process.kill()
    _drop_ahead()


def _dying_with_worker():
    # A linesort whose worker is gone has nobody left to read its output:
    # it goes with the worker.
    setpriv = shutil.which("setpriv")
    return [setpriv, "--pdeathsig", "KILL"] if setpriv else []


# The feeder: a process of its own that splices the pieces (path, start,
# end, ...) into its standard output, linesort's input. linesort reads its
# input 64 KiB at a time, so a feeder wakes a thousand times for a range of
# 64 MB; in a worker's threads every wake-up would wait for the
# interpreter's lock. Exit status 3 with the errno on standard error for a
# failed read, 4 for a file that ended early.
FEEDER = """
import os, sys
pieces = sys.argv[1:]
for k in range(0, len(pieces), 3):
    path, at, end = pieces[k], int(pieces[k + 1]), int(pieces[k + 2])
    try:
        source = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        while at < end:
            moved = os.splice(source, 1, min(end - at, %d), offset_src=at)
            if moved == 0:
                sys.exit(4)
            at += moved
        os.close(source)
    except BrokenPipeError:
        sys.exit(0)  # linesort stopped reading; its status says why
    except OSError as error:
        sys.stderr.write(str(error.errno))
        sys.exit(3)
""" % CHUNK


def _start_feeder(process, pieces):
    target = process.stdin.fileno()
    _widen(target)
    arguments = [str(value) for piece in pieces for value in piece]
    try:
        return subprocess.Popen([sys.executable or "python3", "-I", "-S", "-c", FEEDER,
                                 *arguments], stdin=subprocess.DEVNULL, stdout=target,
                                stderr=subprocess.PIPE)
    finally:
        process.stdin.close()


def _fed(feeder, outcome, name):
    report = feeder.communicate()[1]
    if feeder.returncode == 3:
        outcome.error = system_failure("read", name, int(report))
    elif feeder.returncode == 4:
        outcome.error = failure("read", name, "changed while being read")
    elif feeder.returncode != 0:
        outcome.error = failure("read", name, f"the feeder ended with status {feeder.returncode}")


def _drain(process, output, sink, at, outcome, name):
    # Readable when linesort has exited: this process holds the pipe's
    # write end too, so no end of file would tell.
    exit_fd = os.pidfd_open(process.pid)
    try:
        exited = False
        while True:
            try:
                moved = os.splice(output, sink, CHUNK, offset_dst=at,
                                  flags=os.SPLICE_F_NONBLOCK)
            except BlockingIOError:
                if exited:
                    return
                # Everything linesort wrote is in the pipe once it has
                # exited: one more pass takes the rest.
                exited = process.poll() is not None
                if not exited:
                    select.select([output, exit_fd], [], [])
                continue
            except OSError as error:
                outcome.error = system_failure("write", name, error.errno)
                return
            if outcome.first_output is None:
                outcome.first_output = time.monotonic()
            at += moved
            outcome.written += moved
    finally:
        os.close(exit_fd)


def linesort_failure(outcome, worker, what):
    """The error value for a linesort run that did not succeed."""
    text = outcome.messages.decode("utf-8", "replace").strip()
    if outcome.status < 0:
        how = f"was killed by signal {-outcome.status}"
    elif outcome.status == 0 and outcome.written == 0:
        how = "ended with status 0 and no output"
    else:
        how = f"ended with status {outcome.status}"
    detail = f": {text}" if text else ""
    return {"error": ("message", f"sort {what}: linesort on {worker} {how}{detail}")}


def _worker_name():
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return "a worker"


def sort_range(job, index, start, end, sampled=()):
    """Sorts (and trims) the input's bytes from `start` to `end` into a run
    file of the scratch directory; gives back the run's path and size and
    samples of its lines. Every attempt writes a file of its own, so a rerun
    never meets the writes of a worker that was lost. `sampled` are blocks
    of the range as the driver read them, which this worker must read too."""
    _check(job)
    if job["sight"] and sampled:
        _check_range(job, sampled, end)
    names = _range_names(job)
    ahead = _AHEAD.pop((job["scratch"], index), None)
    if ahead is not None:
        run, sink, started = ahead
    else:
        run = os.path.join(job["scratch"], f"run-{index}-{secrets.token_hex(8)}")
        try:
            sink = os.open(run, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        except OSError as error:
            return system_failure("open", names["scratch"], error.errno)
        started = None
    try:
        if started is None:
            started = start_linesort(job["linesort"], job["trim"], [(job["input"], start, end)],
                                     names)
        outcome = finish_linesort(started, sink, 0, names)
    finally:
        os.close(sink)
    try:
        result = _sorted_result(outcome, job)
    except Exception:
        _remove(run)
        raise
    if "error" in result:
        _remove(run)
        return result
    size = outcome.written
    with open(run, "rb") as handle, mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as view:
        picked = ranges.samples(view, size, job["samples"])
    return {"path": run, "size": size, "samples": picked, "seconds": _seconds(outcome)}


def _range_names(job):
    scratch_name = f"temporary file in {job['scratch_name']}"
    return {"read": job["input_name"], "write": scratch_name, "scratch": scratch_name}


# The first attempts at the ranges of a run on a cluster in this process,
# started before the cluster is: by scratch directory and range, the run
# file and the linesort run, which sort_range() takes over.
_AHEAD = {}


def sort_range_ahead(job, index, start, end):
    """Starts the first attempt of sort_range(job, index, start, end) before
    a cluster in this process has started, so that the range sorts while
    Dask is imported. A range that cannot start so is left to its task."""
    run = os.path.join(job["scratch"], f"run-{index}-{secrets.token_hex(8)}")
    try:
        sink = os.open(run, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    except OSError:
        return
    started = start_linesort(job["linesort"], job["trim"], [(job["input"], start, end)],
                             _range_names(job))
    _AHEAD[(job["scratch"], index)] = (run, sink, started)


def _drop_ahead():
    # What no task took over: its linesort is killed with the others.
    while _AHEAD:
        _, (run, sink, started) = _AHEAD.popitem()
        os.close(sink)
        started.abandon()
        _remove(run)


def _check_range(job, sampled, end):
    path = job["input"]
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError as error:
        raise sight.blind(_worker_name(), f"{path}: {os.strerror(error.errno)}")
    try:
        problem = sight.blocks_differ(path, fd, sampled, end)
    finally:
        os.close(fd)
    if problem:
        raise sight.blind(_worker_name(), problem)


def _seconds(outcome, started=None):
    """Where a task's time went: reading and sorting, then writing."""
    started = outcome.started if started is None else started
    now = time.monotonic()
    first = outcome.first_output or now
    return {"sort": first - started, "write": now - first}


def _sorted_result(outcome, job):
    if outcome.error is not None:
        return outcome.error
    if outcome.status == 0 and not outcome.messages and outcome.written > 0:
        return {}
    too_long = TOO_LONG.match(outcome.messages)
    if too_long and outcome.status == 1:
        return {"error": ("too-long", int(too_long.group(1)))}
    failed = linesort_failure(outcome, _worker_name(), job["input_name"])
    if outcome.status < 0:
        raise died(failed["error"][1])
    return failed


def cut_run(job, run, size, keys):
    """Where the sorted run's bytes of every part begin and end."""
    _check(job)
    if size == 0:
        return {"cuts": [0] * (len(keys) + 2)}
    with open(run, "rb") as handle, mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as view:
        return {"cuts": ranges.cuts(view, size, keys)}


def sort_part(job, index, pieces, offset, size):
    """Makes part `index` out of its pieces of the sorted runs and writes it
    into the output file at `offset`, flushed to the device: the task
    program merges the pieces, which are sorted already."""
    _check(job)
    output_name = job["output_name"]
    scratch_name = f"temporary file in {job['scratch_name']}"
    started = time.monotonic()
    held = []
    try:
        try:
            sink = os.open(job["output"], os.O_WRONLY | os.O_CLOEXEC)
            held.append(sink)
            os.lseek(sink, offset, os.SEEK_SET)
        except OSError as error:
            return system_failure("open", output_name, error.errno)
        handed = []
        for path, start, end in pieces:
            try:
                piece = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
            except OSError as error:
                return system_failure("open", scratch_name, error.errno)
            held.append(piece)
            handed.append(f"{piece}:{start}:{end}")
        command = _dying_with_worker() + [
            job["task"], "merge", "--output", str(sink), "--output-name", output_name,
            "--pieces-name", scratch_name, *handed]
        status, messages = _run_task(command, held, scratch_name)
        failed = task_program.message_of(status, messages, f"sort {job['input_name']}",
                                         _worker_name())
        if failed is not None and status < 0:
            raise died(failed)
        if failed is not None:
            return {"error": ("message", failed)}
    finally:
        for fd in held:
            os.close(fd)
    outcome = Outcome()
    outcome.started = started
    return {"written": size, "seconds": _seconds(outcome)}


def _run_task(command, held, name):
    """Runs the task program with the descriptors `held`; gives back its
    status and what it printed."""
    running = _running()
    with tempfile.TemporaryFile() as messages:
        with running.lock:
            if running.stopped:
                return 1, b"[ERR] sort " + os.fsencode(name) + b": the run was stopped\r\n"
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=messages,
                                       stderr=subprocess.STDOUT, pass_fds=held)
            running.processes.add(process)
        try:
            status = process.wait()
        finally:
            with running.lock:
                running.processes.discard(process)
        messages.seek(0)
        return status, messages.read()


def release(pieces):
    """Frees the bytes of `pieces` in their runs; where the file system
    cannot, they go with the run files. Each piece belongs to one part
    only: the driver frees them once it holds that part's result, so that
    the runs' blocks go as the parts are written, not at the end, and the
    scratch holds about one input's worth."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
    for path, start, end in pieces:
        try:
            run = os.open(path, os.O_WRONLY | os.O_CLOEXEC)
        except OSError:
            continue
        # The bytes outside the piece, on its first and last pages, stay.
        libc.fallocate(run, PUNCH_HOLE | KEEP_SIZE, start, end - start)
        os.close(run)


def _remove(path):
    try:
        os.unlink(path)
    except OSError as error:
        if error.errno != errno.ENOENT:
            raise


def died(message):
    """The exception of a task whose program died on a living worker (the
    out-of-memory killer, say): raised, so that Dask's retries run the task
    again, there or elsewhere."""
    return RuntimeError(DIED, message)


def died_of(error):
    """The message of a died() exception, else None."""
    arguments = getattr(error, "args", ())
    return arguments[1] if len(arguments) == 2 and arguments[0] == DIED else None


def _check(job):
    """Raises for a worker that does not see the job's files, which a worker
    may not: one that joined after the driver's check, or one whose view
    changed since."""
    if job["sight"]:
        problems = sight.problems(job["sight"])
        if problems:
            raise sight.blind(_worker_name(), problems[0])
