"""linesort runs of the tasks: linesort reads its input through a pipe
that a small feeder process fills straight from the files (splice, no copy
through Python) and writes its output into another pipe that it inherits,
so that its messages keep standard output for themselves."""

import fcntl
import os
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from linesort_cluster.errors import TaskFailure

PIPE_SIZE = 1 << 20
CHUNK = 1 << 20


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
        with running().lock:
            running().processes.discard(self.process)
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
    command = dying_with_worker() + [linesort, "-i", "/dev/stdin", "-o",
                                      f"/dev/fd/{started.into}"]
    if trim:
        command.append("-t")
    started.messages = tempfile.TemporaryFile()
    state = running()
    with state.lock:
        if state.stopped:
            outcome.error = failure("sort", names["read"], "the run was stopped")
            return started
        started.process = subprocess.Popen(command, stdin=subprocess.PIPE,
                                           stdout=started.messages, stderr=subprocess.STDOUT,
                                           pass_fds=(started.into,))
        state.processes.add(started.process)
    started.feeder = _start_feeder(started.process, pieces)
    return started


def finish_linesort(started, sink, sink_offset, names):
    """Waits for the run of start_linesort(), putting its output into the
    open file `sink` from `sink_offset` on."""
    outcome, process = started.outcome, started.process
    try:
        if process is None:
            return outcome
        state = running()
        try:
            _fed(started.feeder, outcome, names["read"])
            if outcome.error is None:
                _drain(process, started.output, sink, sink_offset, outcome, names["write"])
        finally:
            if outcome.error is not None and process.poll() is None:
                process.kill()
            outcome.status = process.wait()
            with state.lock:
                state.processes.discard(process)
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


def running():
    global _RUNNING
    if _RUNNING is None:
        _RUNNING = _Running()
    return _RUNNING


def kill_all():
    """Kills the linesort runs that this process started and keeps new
    ones from starting."""
    state = running()
    with state.lock:
        state.stopped = True
        for process in state.processes:
            process.kill()


def dying_with_worker():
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


class _Feeder:
    """The forked feeder, as the run knows it: killed and waited for."""

    def __init__(self, pid):
        self.pid, self.status = pid, None

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def wait(self):
        if self.status is None:
            self.status = os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])
        return self.status

    communicate = wait


def _fork_feeder(pieces, target):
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


def _start_feeder(process, pieces):
    target = process.stdin.fileno()
    _widen(target)
    try:
        return _Feeder(_fork_feeder(pieces, target))
    finally:
        process.stdin.close()


def _fed(feeder, outcome, name):
    status = feeder.wait()
    if status >= FED_FAILED:
        outcome.error = system_failure("read", name, status - FED_FAILED)
    elif status == FED_SHORT:
        outcome.error = failure("read", name, "changed while being read")
    elif status != 0:
        outcome.error = failure("read", name, f"the feeder ended with status {status}")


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
