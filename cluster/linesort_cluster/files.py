"""The run's two files as named on the command line, each resolved once,
before anything is read, to a held directory and a name in it; and the
caller's own streams, which are duplicated, never opened again by name."""

import dataclasses
import errno
import fcntl
import os
import re
import stat

from linesort_cluster.errors import Failure

# /dev/stdin, /dev/fd/0, /proc/self/fd/0 and the others name the stream
# the caller set up.
_STREAMS = {"/dev/stdin": 0, "/dev/stdout": 1, "/dev/stderr": 2}
_NUMBERED = re.compile(r"/(?:dev|proc/self)/fd/([0-2])")
# The standard streams that were closed when the program started, which
# `hold_standard_streams` put /dev/null in.
_CLOSED = set()


def hold_standard_streams():
    """Puts /dev/null in every standard stream that is closed, so that no
    file this run opens takes its number, and remembers them as closed."""
    for number in (0, 1, 2):
        try:
            os.fstat(number)
        except OSError:
            stand_in = os.open(os.devnull, os.O_RDWR)
            if stand_in != number:
                os.dup2(stand_in, number)
                os.close(stand_in)
            _CLOSED.add(number)


def caller_stream(path):
    """The number of the caller's stream that `path` names, or None."""
    if path in _STREAMS:
        return _STREAMS[path]
    numbered = _NUMBERED.fullmatch(path)
    return int(numbered.group(1)) if numbered else None


def duplicate_stream(path, number, writing):
    """The caller's stream `number`, open the way it is needed."""
    try:
        if number in _CLOSED:
            raise OSError(errno.EBADF, "closed")
        mode = fcntl.fcntl(number, fcntl.F_GETFL) & os.O_ACCMODE
        if mode == (os.O_RDONLY if writing else os.O_WRONLY):
            raise OSError(errno.EBADF, "the other way")
        return os.dup(number)
    except OSError:
        raise Failure(f"open {path}: {os.strerror(errno.EBADF)}") from None


@dataclasses.dataclass
class Place:
    """A file named on the command line: its directory, held, and its name
    there; what the name held when it was resolved (None: nothing)."""

    path: str
    directory: int
    name: str
    state: os.stat_result
    # Whether the path led to a device, and so was left as given: its own
    # links were not followed.
    special: bool = False

    def look(self):
        """What the name holds now, a link not followed; None: nothing."""
        try:
            return os.stat(self.name, dir_fd=self.directory, follow_symlinks=False)
        except OSError:
            return None

    def same_entry(self, other):
        return self.name == other.name and os.path.samestat(os.fstat(self.directory),
                                                            os.fstat(other.directory))

    def close(self):
        os.close(self.directory)


def resolve(path):
    """`path`'s links followed once, its directory opened and held. A link
    that leads to a device (as /dev/stdout does) is not followed: such a
    name is opened as given."""
    try:
        existing = os.stat(path)
    except OSError:
        existing = None
    special = existing is not None and not (stat.S_ISREG(existing.st_mode)
                                            or stat.S_ISDIR(existing.st_mode))
    target = os.path.abspath(path) if special else os.path.realpath(path)
    try:
        directory = os.open(os.path.dirname(target) or "/",
                            os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as failure:
        raise Failure(f"open {path}: {os.strerror(failure.errno)}") from None
    place = Place(path, directory, os.path.basename(target), None, special)
    place.state = place.look() if place.name else os.fstat(directory)
    if not place.name:  # the root directory
        place.name = "."
    return place
