"""Whether a worker sees the files of a run as the machine that started
it does: the input as the very file that machine opened (its identity and
a fingerprint of blocks sampled over it, not only its size), the run's
scratch directory by the bytes of a file in it, the programs by their
presence. A worker that does not is left out of the run: its tasks raise
the failure, so that Dask runs them again elsewhere."""

import hashlib
import os

# Blocks sampled over the whole input, and over each range a task sorts.
BLOCK = 4096
FILE_BLOCKS = 64
RANGE_BLOCKS = 4
# The first argument of the exception that says a worker is blind.
BLIND = "linesort-cluster: does not see the files"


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
    of an identity() (a dict), a file of that size (an int), a file with
    these bytes (bytes, a small one), or anything that exists (None)."""
    found = []
    for path, expected in paths.items():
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
