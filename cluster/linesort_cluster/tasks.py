"""What the workers run: linesort over byte ranges of files, cuts of the
sorted runs and the parts written into the output. Each task gives back a
plain value: a result, or an `error` entry that the driver turns into its
message. Nothing is raised for a failure that is expected.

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
import tempfile
import threading
import time

from linesort_cluster import ranges, sight
from linesort_cluster.errors import TaskFailure, TooLong
from linesort_cluster.job import Job

PIPE_SIZE = 1 << 20
CHUNK = 1 << 20
# fallocate(2)'s modes that free a file's bytes and keep its size.
PUNCH_HOLE, KEEP_SIZE = 0x02, 0x01
# The input's name in the run's directory, where a running cluster's
# workers reach it so.
INPUT = "input"
TOO_LONG = re.compile(rb"^\[ERR\] read /dev/stdin: line (\d+) is longer than 65535 bytes\r\n$")


def failure(operation, path, reason):
    return {"error": TaskFailure(f"{operation} {path}: {reason}")}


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


def run_linesort(linesort, trim, pieces, sink, sink_offset, scratch, names, read=None):
    """Runs linesort on the concatenation of `pieces` (path, start, end),
    putting its output into the open file `sink` from `sink_offset` on.
    `names` says how messages name the pieces' files ("read"), the sink
    ("write") and the scratch directory ("scratch"). `read` is called once
    linesort has read all of its input, as its first output shows."""
    outcome = Outcome()
    # An unnamed pipe that linesort inherits: a name for it in the scratch
    # directory could be swapped for a link by whoever owns the directory
    # around it, and linesort would write wherever that leads. This process
    # keeps the write end too, so the end of linesort's output is told by
    # its exit, not by an end of file.
    try:
        output, into = os.pipe2(os.O_CLOEXEC)
    except OSError as error:
        outcome.error = system_failure("open", names["scratch"], error.errno)
        return outcome
    os.set_blocking(output, False)
    command = _dying_with_worker() + [linesort, "-i", "/dev/stdin", "-o", f"/dev/fd/{into}"]
    if trim:
        command.append("-t")
    try:
        _widen(output)
        with tempfile.TemporaryFile() as messages:
            running = _running()
            with running.lock:
                if running.stopped:
                    outcome.error = failure("sort", names["read"], "the run was stopped")
                    return outcome
                process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=messages,
                                           stderr=subprocess.STDOUT, pass_fds=(into,))
                running.processes.add(process)
            try:
                _feed(process, pieces, outcome, names["read"])
                if outcome.error is None:
                    _drain(process, output, sink, sink_offset, outcome, names["write"], read)
            finally:
                if outcome.error is not None and process.poll() is None:
                    process.kill()
                outcome.status = process.wait()
                with running.lock:
                    running.processes.discard(process)
            messages.seek(0)
            outcome.messages = messages.read()
    finally:
        os.close(output)
        os.close(into)
    return outcome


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


def _dying_with_worker():
    # A linesort whose worker is gone has nobody left to read its output:
    # it goes with the worker.
    setpriv = shutil.which("setpriv")
    return [setpriv, "--pdeathsig", "KILL"] if setpriv else []


# The feeder: a process of its own that splices the pieces into linesort's
# input. linesort reads its input 64 KiB at a time, so a feeder wakes a
# thousand times for a range of 64 MB; in a worker's threads every wake-up
# would wait for the interpreter's lock. It is this process forked, and
# runs `_feed_pieces` alone: it holds only the pipe and the directories
# that the pieces lie in, so no other task's pipe waits for it to end.
# Its exit status: 0, FED_SHORT for a file that ended early, or FED_FAILED
# plus the errno of a failed read.
FED_SHORT, FED_FAILED = 1, 10


def _feed_pieces(pieces, target):
    for directory, path, at, end in pieces:
        try:
            source = os.open(path, os.O_RDONLY | os.O_CLOEXEC, dir_fd=directory)
            while at < end:
                moved = os.splice(source, target, min(end - at, CHUNK), offset_src=at)
                if moved == 0:
                    return FED_SHORT
                at += moved
            os.close(source)
        except BrokenPipeError:
            return 0  # linesort stopped reading; its status says why
        except OSError as error:
            return FED_FAILED + min(error.errno or 0, 200)
    return 0


def _start_feeder(pieces, target):
    keep = sorted({target, *(piece[0] for piece in pieces if piece[0] is not None)})
    pid = os.fork()
    if pid != 0:
        return pid
    status = FED_FAILED
    try:
        low = 3
        for fd in keep:
            os.closerange(low, fd)
            low = fd + 1
        os.closerange(low, os.sysconf("SC_OPEN_MAX"))
        status = _feed_pieces(pieces, target)
    finally:
        os._exit(status)


def _feed(process, pieces, outcome, name):
    target = process.stdin.fileno()
    _widen(target)
    try:
        feeder = _start_feeder(pieces, target)
    finally:
        process.stdin.close()
    status = os.waitstatus_to_exitcode(os.waitpid(feeder, 0)[1])
    if status >= FED_FAILED:
        outcome.error = system_failure("read", name, status - FED_FAILED)
    elif status == FED_SHORT:
        outcome.error = failure("read", name, "changed while being read")
    elif status != 0:
        outcome.error = failure("read", name, f"the feeder ended with status {status}")


def _drain(process, output, sink, at, outcome, name, read):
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
                if read is not None:
                    read()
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
    return {"error": TaskFailure(f"sort {what}: linesort on {worker} {how}{detail}")}


def sort_range(job, index, start, end):
    """Sorts (and trims) the input's bytes from `start` to `end` into a run
    file of the scratch directory; gives back the run's name and size and
    samples of its lines. Every attempt writes a file of its own, so a rerun
    never meets the writes of a worker that was lost."""
    job = Job.of(job)
    blind = sight.blind(job)
    if blind:
        return blind
    with sight.Directories(job, job.scratch) as opened:
        if isinstance(opened, dict):
            return opened
        [scratch] = opened
        return _sort_range(job, scratch, index, start, end)


def _sort_range(job, scratch, index, start, end):
    run = f"run-{index}-{secrets.token_hex(8)}"
    scratch_name = f"temporary file in {job.scratch_name}"
    try:
        sink = os.open(run, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                       0o600, dir_fd=scratch)
    except OSError as error:
        return system_failure("open", scratch_name, error.errno)
    names = {"read": job.input_name, "write": scratch_name, "scratch": scratch_name}
    try:
        source = (scratch, INPUT, start, end) if job.input == INPUT else (None, job.input,
                                                                         start, end)
        outcome = run_linesort(job.linesort, job.trim, [source], sink, 0, job.scratch, names)
        result = _sorted_result(outcome, job)
        if "error" in result:
            _remove(run, scratch)
            return result
        size = outcome.written
        if size:
            with mmap.mmap(sink, size, access=mmap.ACCESS_READ) as view:
                picked = ranges.samples(view, size, job.samples)
        else:
            picked = []
    finally:
        os.close(sink)
    return {"path": run, "size": size, "samples": picked, "seconds": _seconds(outcome)}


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
        return {"error": TooLong(int(too_long.group(1)))}
    return linesort_failure(outcome, sight.worker_name(), job.input_name)


def cut_run(job, run, size, keys):
    """Where the sorted run's bytes of every part begin and end."""
    job = Job.of(job)
    blind = sight.blind(job)
    if blind:
        return blind
    if size == 0:
        return {"cuts": [0] * (len(keys) + 2)}
    with sight.Directories(job, job.scratch) as opened:
        if isinstance(opened, dict):
            return opened
        source = os.open(run, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=opened[0])
        try:
            with mmap.mmap(source, 0, access=mmap.ACCESS_READ) as view:
                return {"cuts": ranges.cuts(view, size, keys)}
        finally:
            os.close(source)


def sort_part(job, index, pieces, offset, size):
    """Makes part `index` out of its pieces (run, start, end) of the sorted
    runs and writes it into the output file at `offset`, flushed to the
    device."""
    job = Job.of(job)
    blind = sight.blind(job)
    if blind:
        return blind
    with sight.Directories(job, job.scratch, job.home) as opened:
        if isinstance(opened, dict):
            return opened
        scratch, home = opened
        return _sort_part(job, scratch, home, [(scratch, *piece) for piece in pieces], offset,
                          size)


def _sort_part(job, scratch, home, pieces, offset, size):
    output_name = job.output_name
    started = time.monotonic()
    try:
        sink = os.open(job.output, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=home)
    except OSError as error:
        return system_failure("open", output_name, error.errno)
    try:
        # Where a part is made only once, its pieces of the runs are given
        # back while linesort sorts them: the runs' blocks are freed (or
        # never written) by the part tasks at once, not one run after
        # another at the end. A running cluster may lose a worker and
        # make a part again from its pieces.
        read = (lambda: _release(pieces)) if job.release_pieces else None
        if len(pieces) == 1:
            result = _copy_piece(pieces[0], sink, offset, output_name)
            if "error" not in result and read is not None:
                read()
        else:
            result = _merge_pieces(job, pieces, sink, offset, read)
        if "error" in result:
            return result
        if result["written"] != size:
            return failure("write", output_name, "a part came out at the wrong size")
        try:
            os.fdatasync(sink)
        except OSError as error:
            return system_failure("sync", output_name, error.errno)
        outcome = result.pop("outcome", None) or Outcome()
        if len(pieces) == 1:
            outcome.first_output = started
        result["seconds"] = _seconds(outcome, started)
        return result
    finally:
        os.close(sink)


def _copy_piece(piece, sink, offset, output_name):
    # One sorted piece is its part already.
    directory, path, start, end = piece
    source = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory)
    try:
        at = start
        copy = os.copy_file_range
        while at < end:
            try:
                moved = copy(source, sink, end - at, at, offset + at - start)
            except OSError as error:
                # Between two file systems the system may copy no bytes
                # for the program: then they go through it.
                if copy is os.copy_file_range and error.errno in (errno.EXDEV, errno.EOPNOTSUPP,
                                                                  errno.EINVAL, errno.ENOSYS):
                    copy = _copy_through
                    continue
                return system_failure("write", output_name, error.errno)
            if moved == 0:
                return failure("read", path, "changed while being read")
            at += moved
    finally:
        os.close(source)
    return {"written": end - start}


def _copy_through(source, sink, count, at, to):
    data = os.pread(source, min(count, CHUNK), at)
    return os.pwrite(sink, data, to) if data else 0


def _merge_pieces(job, pieces, sink, offset, read):
    scratch_name = f"temporary file in {job.scratch_name}"
    names = {"read": scratch_name, "write": job.output_name, "scratch": scratch_name}
    outcome = run_linesort(job.linesort, False, pieces, sink, offset, job.scratch, names, read)
    if outcome.error is not None:
        return outcome.error
    if outcome.status == 0 and not outcome.messages:
        return {"written": outcome.written, "outcome": outcome}
    if outcome.status == 1 and TOO_LONG.match(outcome.messages) and outcome.written == 0:
        # A line of 65,535 bytes comes back with a CR before its LF, which
        # linesort would then read as one byte too long: such parts are
        # sorted here, whole lines at a time.
        return _sort_here(pieces, sink, offset, job.output_name)
    return linesort_failure(outcome, sight.worker_name(), job.input_name)


def _sort_here(pieces, sink, offset, output_name):
    data = bytearray()
    for directory, path, start, end in pieces:
        source = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory)
        try:
            data += os.pread(source, end - start, start)
        finally:
            os.close(source)
    # Each line ends with exactly one CR LF and holds no LF, so the first
    # CR LF after a line's start is its end.
    lines = bytes(data).split(ranges.LINE_END)
    lines.pop()
    lines.sort()
    joined = ranges.LINE_END.join(lines) + ranges.LINE_END
    at = 0
    while at < len(joined):
        try:
            at += os.pwrite(sink, memoryview(joined)[at:], offset + at)
        except OSError as error:
            return system_failure("write", output_name, error.errno)
    return {"written": len(joined)}


def _release(pieces):
    """Frees the bytes of `pieces` in their runs; where the file system
    cannot, they go with the run files."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
    for directory, path, start, end in pieces:
        try:
            run = os.open(path, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory)
        except OSError:
            continue
        # The bytes outside the piece, on its first and last pages, stay.
        libc.fallocate(run, PUNCH_HOLE | KEEP_SIZE, start, end - start)
        os.close(run)


def _remove(path, directory):
    try:
        os.unlink(path, dir_fd=directory)
    except OSError as error:
        if error.errno != errno.ENOENT:
            raise
