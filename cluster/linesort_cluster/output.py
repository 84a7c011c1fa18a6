"""The new output of a run that does not sort a file into itself: made in
the run's own directory, unreadable to others from its first byte, and
put in OUTPUT's place through the directory held since the start; or
written into a device, a pipe or the caller's stream once it is complete.
A file sorted into itself is linesort-task's to commit (commit_task.py):
this file then only holds the sorted lines that the task rewrites it
from."""

import ctypes
import errno
import os
import signal
import stat
import time

from linesort_cluster import ranges, scratch
from linesort_cluster.errors import Failure, Interrupted

FALLOC_FL_KEEP_SIZE = 1
LINE_WRITE_CHUNK = 1 << 20


class NewOutput:
    """The sorted file being made. `target` is OUTPUT's Place for a file,
    None for a device, a pipe or the caller's stream (`stream` then says
    how to reach it: a path, or the descriptor of the caller's stream)."""

    def __init__(self, path, target, stream, home, opened):
        self.path = path
        self.target = target
        self.stream = stream
        self.home = home
        self.opened = opened
        self.rewrite = False
        self.fd = None

    def make(self):
        """The new file, 0600 from its first instant and only in the run's
        own directory, which nobody else may enter."""
        try:
            self.fd = os.open(scratch.OUTPUT, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                              | os.O_CLOEXEC, 0o600, dir_fd=self.home.fd)
        except OSError as failure:
            raise Failure(f"open {self.path}: {os.strerror(failure.errno)}") from None
        return self.fd

    def create(self, size, rewritten=False):
        """Makes the new file with room for `size` bytes. One that takes
        OUTPUT's place takes its final owner and mode before any byte is in
        it; one that a file sorted into itself is `rewritten` from stays
        the run's own."""
        if self.fd is None:
            self.make()
        if self.target is not None and not rewritten:
            old = self.target.state
            if old is not None and stat.S_ISREG(old.st_mode):
                # A file with other names would keep its old bytes under
                # them; one whose owner the new file cannot take would
                # change hands: both are rewritten.
                self.rewrite = old.st_nlink > 1
                try:
                    os.fchown(self.fd, old.st_uid, old.st_gid)
                except OSError:
                    self.rewrite = True
                os.fchmod(self.fd, stat.S_IMODE(old.st_mode))
            else:
                umask = os.umask(0)
                os.umask(umask)
                os.fchmod(self.fd, 0o666 & ~umask)
        try:
            if size:
                os.posix_fallocate(self.fd, 0, size)
        except OSError as failure:
            raise Failure(f"write {self.path}: {os.strerror(failure.errno)}") from None

    def commit(self):
        if self.target is None:
            self.write_into_stream()
            return
        if self.rewrite:
            self.write_over()
            return
        directory, name = self.target.directory, self.target.name
        self.sync(self.fd)
        try:
            os.rename(scratch.OUTPUT, name, src_dir_fd=self.home.fd, dst_dir_fd=directory)
        except OSError as failure:
            raise Failure(f"sync {self.path}: {os.strerror(failure.errno)}") from None
        self.sync(directory)

    def sync(self, fd):
        try:
            os.fsync(fd)
        except OSError as failure:
            raise Failure(f"sync {self.path}: {os.strerror(failure.errno)}") from None

    def write_over(self):
        """Writes the sorted bytes over a file with other names, from the
        new file, which is a whole flushed copy of them until the rewrite is
        done. A record flushed first says which file it is written into:
        after a kill, the next run keeps the copy beside it."""
        try:
            sink = os.open(self.target.name, os.O_WRONLY | os.O_NOFOLLOW | os.O_NONBLOCK
                           | os.O_CLOEXEC, dir_fd=self.target.directory)
        except OSError as failure:
            raise Failure(f"open {self.path}: {os.strerror(failure.errno)}") from None
        try:
            size = os.fstat(self.fd).st_size
            self.sync(self.fd)
            try:
                record = os.open(scratch.REWRITING, os.O_WRONLY | os.O_CREAT | os.O_EXCL
                                 | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=self.home.fd)
                try:
                    os.write(record, os.fsencode(self.target.name))
                    os.fsync(record)
                finally:
                    os.close(record)
            except OSError as failure:
                raise Failure(f"sync {self.path}: {os.strerror(failure.errno)}") from None
            self.sync(self.home.fd)
            with HeldInterruptions():
                try:
                    # A file is rewritten only once it has room for all of
                    # it; until the first write it keeps its old bytes.
                    _reserve(sink, size)
                    at = 0
                    while at < size:
                        at += os.sendfile(sink, self.fd, at, min(size - at, 1 << 30))
                    os.ftruncate(sink, size)
                except OSError as failure:
                    self.fail_keeping("write", failure)
                try:
                    os.fsync(sink)
                except OSError as failure:
                    self.fail_keeping("sync", failure)
                # Done: the copy may go with the run's directory.
                os.unlink(scratch.REWRITING, dir_fd=self.home.fd)
        finally:
            os.close(sink)

    def fail_keeping(self, operation, failure):
        """Ends a rewrite that failed part-way: the copy is the only whole
        one of the sorted lines, and stays beside the file."""
        kept = scratch.keep_copy(self.target.directory, self.home.fd)
        where = f"; the sorted lines are kept in {kept[1]}" if kept else ""
        raise Failure(f"{operation} {self.path}: {os.strerror(failure.errno)}{where}")

    def write_into_stream(self):
        """Writes the sorted file into a device, a pipe or the caller's
        stream as linesort does, a failed line logged."""
        try:
            sink = (os.dup(self.stream) if isinstance(self.stream, int) else
                    os.open(self.stream, os.O_WRONLY | os.O_CLOEXEC))
        except OSError as failure:
            raise Failure(f"open {self.path}: {os.strerror(failure.errno)}") from None
        try:
            written = _write_logging_each_line(sink, self.fd, os.fstat(self.fd).st_size,
                                               self.path)
            try:
                os.fsync(sink)
            except OSError as failure:
                # A pipe or a device without a cache has nothing to flush.
                if failure.errno not in (errno.EINVAL, errno.EROFS):
                    raise Failure(f"sync {self.path}: {os.strerror(failure.errno)}") from None
        finally:
            os.close(sink)
        if not written:
            raise Failure(None)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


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
    try:
        os.write(2, f"{stamp}[ERR] write {path}: ".encode() + os.fsencode(
            os.strerror(failure.errno)) + b"\r\n")
    except OSError:
        pass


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


class HeldInterruptions:
    """Holds back the signals that end the run while a file is rewritten,
    so that it is never left half rewritten but by a kill; the first one
    then ends the run as it would have."""

    SIGNALS = tuple(number for number in (
        signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
        signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU,
        signal.SIGPOLL, signal.SIGPWR, signal.SIGSYS, signal.SIGTRAP))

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
