"""Whether a worker sees the files of a run as the machine that started
it does: the input as the very file that machine opened (its identity and
a fingerprint of blocks sampled over it, not only its size), each of the
run's own directories as the run's (this user's, for this user alone,
holding the run's secret), the programs by their presence. A worker that
does not is left out of the run: its tasks raise the failure, so that Dask
runs them again elsewhere."""

import hashlib
import os
import stat

# Blocks sampled over the whole input, and over each range a task sorts.
BLOCK = 4096
FILE_BLOCKS = 64
RANGE_BLOCKS = 4
# The first argument of the exception that says a worker is blind.
BLIND = "linesort-cluster: does not see the files"
# The file in a run's directory that says whose it is.
OWNER = "owner"


def worker_name():
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return "a worker"


def run_directory(owner, secret):
    """What a worker must find at the path of one of the run's own
    directories (see problems())."""
    return {"owner": owner, "secret": secret}


def open_run_directory(path, expected):
    """The run's own directory at `path`, held, once it shows itself to be
    the run's: `expected`'s owner's, for that user alone, with the owner
    file that holds the run's secret. Whoever owns the directory around it
    may put another under its name at any moment; everything in it is
    reached through the descriptor, never by a name looked up again. Gives
    the descriptor, or the problem as text."""
    # A descriptor of this process's own (/proc/PID/fd/N) is a link by
    # nature; any other final link is someone else's doing.
    follow = 0 if path.startswith("/proc/") else os.O_NOFOLLOW
    try:
        directory = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC | follow)
    except OSError as error:
        return None, f"{path}: {os.strerror(error.errno)}"
    try:
        held = os.fstat(directory)
        if held.st_uid != expected["owner"] or stat.S_IMODE(held.st_mode) != 0o700:
            raise ValueError()
        owner = os.open(OWNER, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory)
        try:
            secret = os.read(owner, len(expected["secret"]) + 1)
        finally:
            os.close(owner)
        if secret != expected["secret"]:
            raise ValueError()
    except (OSError, ValueError):
        os.close(directory)
        return None, f"{path}: another directory than this machine's"
    return directory, None


class Directories:
    """The run's directories at `paths` that a task needs, opened and
    checked against what `expected` says of each, and closed at the task's
    end; a worker that finds another directory there is blind."""

    def __init__(self, expected, *paths):
        self.expected, self.paths, self.fds = expected, paths, []

    def __enter__(self):
        for path in self.paths:
            fd, problem = open_run_directory(path, self.expected[path])
            if fd is None:
                self.__exit__()
                raise blind(worker_name(), problem)
            self.fds.append(fd)
        return self.fds

    def __exit__(self, *failure):
        for fd in self.fds:
            os.close(fd)
        self.fds = []


def _digest(data):
    return hashlib.blake2b(data, digest_size=16).digest()


def _offsets(start, end, count):
    """Where `count` blocks lie, spread evenly from `start` to `end`, the
    first at `start` and the last ending at `end`."""
    span = end - start
    if span <= BLOCK * count:
        return list(range(start, end, BLOCK))
    step = (span - BLOCK) / (count - 1)
    return [start + round(step * k) for k in range(count)]


def blocks(read, start, end, count):
    """Digests of `count` sampled blocks of the bytes from `start` to
    `end`, by their offsets; `read(offset, size)` reads them."""
    return [(at, _digest(read(at, min(BLOCK, end - at)))) for at in _offsets(start, end, count)]


def identity(fd):
    """What a worker must find under the input's path: the file this
    process has open."""
    status = os.fstat(fd)
    return {"size": status.st_size, "modified": status.st_mtime_ns, "inode": status.st_ino,
            "blocks": blocks(lambda at, n: os.pread(fd, n, at), 0, status.st_size,
                             FILE_BLOCKS)}


def _check_identity(path, expected):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError as error:
        return f"{path}: {os.strerror(error.errno)}"
    try:
        status = os.fstat(fd)
        if status.st_size != expected["size"]:
            return f"{path}: {status.st_size} bytes, not {expected['size']}"
        if (status.st_ino, status.st_mtime_ns) != (expected["inode"], expected["modified"]):
            return f"{path}: another file than this machine's"
        return blocks_differ(path, fd, expected["blocks"], expected["size"])
    finally:
        os.close(fd)


def blocks_differ(path, fd, sampled, end):
    """Where the file open as `fd` differs from the `sampled` blocks of a
    file of `end` bytes, as a problem; None where it does not."""
    for at, digest in sampled:
        if _digest(os.pread(fd, min(BLOCK, end - at), at)) != digest:
            return f"{path}: other bytes than this machine's at byte {at}"
    return None


def problems(paths):
    """What of `paths` this worker cannot see as the driver sees it; empty
    when it sees them all. Each path comes with what it must be: the file
    of an identity() (a dict), one of the run's directories (a
    run_directory()), a file of that size (an int), a file with these bytes
    (bytes, a small one), or anything that exists (None)."""
    found = []
    for path, expected in paths.items():
        if isinstance(expected, dict) and "secret" in expected:
            fd, problem = open_run_directory(path, expected)
            if fd is None:
                found.append(problem)
            else:
                os.close(fd)
            continue
        if isinstance(expected, dict):
            problem = _check_identity(path, expected)
            if problem:
                found.append(problem)
            continue
        try:
            status = os.stat(path)
        except OSError as error:
            found.append(f"{path}: {os.strerror(error.errno)}")
            continue
        if isinstance(expected, int) and status.st_size != expected:
            found.append(f"{path}: {status.st_size} bytes, not {expected}")
        elif isinstance(expected, bytes) and _content(path, len(expected) + 1) != expected:
            found.append(f"{path}: another file than this machine's")
    return found


def _content(path, limit):
    try:
        with open(path, "rb") as handle:
            return handle.read(limit)
    except OSError:
        return None


def blind(worker, problem):
    """The exception that a task of a blind worker raises."""
    return RuntimeError(BLIND, worker, problem)


def blind_of(error):
    """(worker, problem) of a blind worker's exception, else None. The class
    of an exception that travelled may not be this module's own, so the
    marker tells."""
    arguments = getattr(error, "args", ())
    if len(arguments) == 3 and arguments[0] == BLIND:
        return arguments[1], arguments[2]
    return None
