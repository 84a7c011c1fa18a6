"""What the workers run: linesort over byte ranges of files, cuts of the
sorted runs, and the task program's merge of each part's sorted pieces
into the output. Each task gives back a plain value: a result, or an
`error` entry that the driver turns into its message, for a failure that
would come again wherever the task ran. What another worker or another
try may not meet is raised, for Dask to run the task again: a worker that
does not see the run's files (sight.blind()), a program that died on a
living worker (died()).
The linesort runs themselves are linesort_runs'."""

import errno
import mmap
import os
import re
import secrets
import subprocess
import tempfile
import time

from linesort_cluster import commit_task, linesort_runs, ranges, sight, task_program
from linesort_cluster.linesort_runs import (Outcome, finish_linesort, start_linesort,
                                            system_failure)
from linesort_cluster.errors import TaskFailure, TooLong
from linesort_cluster.job import Job

# fallocate(2)'s modes that free a file's bytes and keep its size.
PUNCH_HOLE, KEEP_SIZE = 0x02, 0x01
DIED = "linesort-cluster: a program died"
# The input's name in the run's directory, where a running cluster's
# workers reach it so.
INPUT = "input"
TOO_LONG = re.compile(rb"^\[ERR\] read /dev/stdin: line (\d+) is longer than 65535 bytes\r\n$")


def stop_linesort_runs():
    """Kills the linesort runs that tasks in this process started, those
    started ahead of their tasks included, and keeps new ones from
    starting."""
    linesort_runs.kill_all()
    _drop_ahead()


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


def sort_range(job, index, start, end, sampled=()):
    """Sorts (and trims) the input's bytes from `start` to `end` into a run
    file of the scratch directory; gives back the run's name and size and
    samples of its lines. Every attempt writes a file of its own, so a rerun
    never meets the writes of a worker that was lost. `sampled` are blocks
    of the range as the driver read them, which this worker must read too."""
    job = Job.of(job)
    _check(job)
    with sight.Directories(job.directories, job.scratch) as [scratch]:
        if job.sight and sampled:
            _check_range(job, scratch, sampled, end)
        return _sort_range(job, scratch, index, start, end)


def _sort_range(job, scratch, index, start, end):
    names = _range_names(job)
    ahead = _AHEAD.pop((job.scratch, index), None)
    if ahead is not None:
        run, sink, started, _ = ahead
    else:
        run = f"run-{index}-{secrets.token_hex(8)}"
        try:
            sink = _open_run(run, scratch)
        except OSError as error:
            return system_failure("open", names["scratch"], error.errno)
        started = None
    try:
        if started is None:
            started = start_linesort(job.linesort, job.trim, [_input_piece(job, scratch, start,
                                                                           end)], names)
        outcome = finish_linesort(started, sink, 0, names)
        try:
            result = _sorted_result(outcome, job)
        except Exception:
            _remove(run, scratch)
            raise
        if "error" in result:
            _remove(run, scratch)
            return result
        size = outcome.written
        with mmap.mmap(sink, size, access=mmap.ACCESS_READ) as view:
            picked = ranges.samples(view, size, job.samples)
    finally:
        os.close(sink)
    return {"path": run, "size": size, "samples": picked, "seconds": _seconds(outcome)}


def _range_names(job):
    scratch_name = f"temporary file in {job.scratch_name}"
    return {"read": job.input_name, "write": scratch_name, "scratch": scratch_name}


def _open_run(run, scratch):
    return os.open(run, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                   dir_fd=scratch)


def _input_piece(job, scratch, start, end):
    return (scratch if job.input == INPUT else None, job.input, start, end)


# The first attempts at the ranges of a run on a cluster in this process,
# started before the cluster is: by scratch directory and range, the run
# file, the linesort run, which sort_range() takes over, and the directory.
_AHEAD = {}


def sort_range_ahead(job, scratch, index, start, end):
    """Starts the first attempt of sort_range(job, index, start, end) before
    a cluster in this process has started, so that the range sorts while
    Dask is imported; `scratch` holds the run's directory. A range that
    cannot start so is left to its task."""
    run = f"run-{index}-{secrets.token_hex(8)}"
    try:
        sink = _open_run(run, scratch)
    except OSError:
        return
    started = start_linesort(job.linesort, job.trim, [_input_piece(job, scratch, start, end)],
                             _range_names(job))
    _AHEAD[(job.scratch, index)] = (run, sink, started, scratch)


def _drop_ahead():
    # What no task took over: its linesort is killed with the others.
    while _AHEAD:
        _, (run, sink, started, scratch) = _AHEAD.popitem()
        os.close(sink)
        started.abandon()
        _remove(run, scratch)


def _check_range(job, scratch, sampled, end):
    path = job.input
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC,
                     dir_fd=scratch if job.input == INPUT else None)
    except OSError as error:
        raise sight.blind(sight.worker_name(), f"{path}: {os.strerror(error.errno)}")
    try:
        problem = sight.blocks_differ(path, fd, sampled, end)
    finally:
        os.close(fd)
    if problem:
        raise sight.blind(sight.worker_name(), problem)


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
    failed = linesort_failure(outcome, sight.worker_name(), job.input_name)
    if outcome.status < 0:
        raise died(failed["error"].text)
    return failed


def cut_run(job, run, size, keys):
    """Where the sorted run's bytes of every part begin and end."""
    job = Job.of(job)
    _check(job)
    if size == 0:
        return {"cuts": [0] * (len(keys) + 2)}
    with sight.Directories(job.directories, job.scratch) as [scratch]:
        source = os.open(run, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=scratch)
        try:
            with mmap.mmap(source, 0, access=mmap.ACCESS_READ) as view:
                return {"cuts": ranges.cuts(view, size, keys)}
        finally:
            os.close(source)


def sort_part(job, index, pieces, offset, size):
    """Makes part `index` out of its pieces (run, start, end) of the sorted
    runs and writes it into the output file at `offset`, flushed to the
    device: the task program merges the pieces, which are sorted already."""
    job = Job.of(job)
    _check(job)
    with sight.Directories(job.directories, job.scratch, job.home) as [scratch, home]:
        return _sort_part(job, scratch, home, pieces, offset, size)


def _sort_part(job, scratch, home, pieces, offset, size):
    output_name = job.output_name
    scratch_name = f"temporary file in {job.scratch_name}"
    started = time.monotonic()
    held = []
    try:
        try:
            if job.output_identity:
                sink = commit_task.open_checked(job.output, job.output_identity)
            else:
                sink = os.open(job.output, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC,
                               dir_fd=home)
            held.append(sink)
            os.lseek(sink, offset, os.SEEK_SET)
        except commit_task.NotTheNewFile:
            return {"error": TaskFailure(f"open {output_name}: {commit_task.NOT_THE_NEW_FILE}")}
        except OSError as error:
            return system_failure("open", output_name, error.errno)
        handed = []
        for path, start, end in pieces:
            try:
                piece = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=scratch)
            except OSError as error:
                return system_failure("open", scratch_name, error.errno)
            held.append(piece)
            handed.append(f"{piece}:{start}:{end}")
        command = linesort_runs.dying_with_worker() + [
            job.task, "merge", "--output", str(sink), "--output-name", output_name,
            "--pieces-name", scratch_name, *handed]
        status, messages = _run_task(command, held, scratch_name)
        failed = task_program.message_of(status, messages, f"sort {job.input_name}",
                                         sight.worker_name())
        if failed is not None and status < 0:
            raise died(failed)
        if failed is not None:
            return {"error": TaskFailure(failed)}
    finally:
        for fd in held:
            os.close(fd)
    outcome = Outcome()
    outcome.started = started
    return {"written": size, "seconds": _seconds(outcome)}


def _run_task(command, held, name):
    """Runs the task program with the descriptors `held`; gives back its
    status and what it printed."""
    running = linesort_runs.running()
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


def release(scratch, pieces):
    """Frees the bytes of `pieces` in their runs in the directory `scratch`;
    where the file system cannot, they go with the run files. Each piece
    belongs to one part
    only: the driver frees them once it holds that part's result, so that
    the runs' blocks go as the parts are written, not at the end, and the
    scratch holds about one input's worth."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
    for path, start, end in pieces:
        try:
            run = os.open(path, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=scratch)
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
    if job.sight:
        problems = sight.problems(job.sight)
        if problems:
            raise sight.blind(sight.worker_name(), problems[0])
