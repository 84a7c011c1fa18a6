"""The run's own directories: made for this user alone, held by a
descriptor, and removed on every way out; and the clean-up of what killed
runs left, which never removes the only whole copy of a file's lines."""

import fcntl
import os
import re
import secrets
import shutil
import time

from linesort_cluster.sight import OWNER

PREFIX = ".linesort-cluster-"
STALE = re.compile(re.escape(PREFIX) + r"[0-9a-f]{12}")
# The new output's name in the run's directory beside OUTPUT, and the
# record, flushed before a file with other names is rewritten from it,
# that says which file of the directory around it it is being written
# into.
OUTPUT = "output"
REWRITING = "rewriting"
FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def boot():
    """This machine's boot, which tells its runs from other machines' in a
    shared scratch directory."""
    try:
        with open("/proc/sys/kernel/random/boot_id", "rb") as handle:
            return handle.read().strip()
    except OSError:
        return b""


class RunDirectory:
    """A directory `.linesort-cluster-XXXXXXXXXXXX` in `parent`, mode 0700,
    with the file `owner` that holds the run's secret, locked while the run
    lives. `fd` holds it; `reach` is how the workers reach it."""

    def __init__(self, parent, secret):
        self.parent = parent
        self.fd = None
        self.owner = None
        self.path = None
        self._make(secret)

    def _make(self, secret):
        parent = os.open(self.parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            while True:
                token = secrets.token_hex(6)
                making = PREFIX + token + ".new"
                try:
                    os.mkdir(making, 0o700, dir_fd=parent)
                    break
                except FileExistsError:
                    continue
            try:
                self.fd = os.open(making, FLAGS, dir_fd=parent)
                held = os.fstat(self.fd)
                if held.st_uid != os.geteuid():
                    raise OSError(0, "changed while being made")
                os.fchmod(self.fd, 0o700)
                self.owner = os.open(OWNER, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                                     | os.O_CLOEXEC, 0o600, dir_fd=self.fd)
                try:
                    # A directory under its final name has its owner file
                    # locked while the run lives.
                    fcntl.flock(self.owner, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    os.write(self.owner, b"%s %d %s\n" % (boot(), os.getpid(), secret))
                except OSError:
                    # Without a lock nothing tells a run that lives from one
                    # that was killed: this directory is never taken for
                    # stale.
                    os.write(self.owner, b"- %d %s\n" % (os.getpid(), secret))
                os.rename(making, PREFIX + token, src_dir_fd=parent, dst_dir_fd=parent)
            except OSError:
                if self.fd is not None:
                    _empty(self.fd)
                try:
                    os.rmdir(making, dir_fd=parent)
                except OSError:
                    pass
                raise
        finally:
            os.close(parent)
        self.path = os.path.join(os.path.realpath(self.parent), PREFIX + token)
        os.lseek(self.owner, 0, os.SEEK_SET)
        self.secret = os.read(self.owner, 200)

    def local(self):
        """The directory as this machine's workers reach it: through this
        process's descriptor, whatever is put under its name."""
        return f"/proc/{os.getpid()}/fd/{self.fd}"

    def remove(self):
        """Empties the directory through its descriptor, then removes its
        name if that still names it."""
        if self.fd is None:
            return
        _empty(self.fd)
        try:
            if os.path.samestat(os.fstat(self.fd), os.lstat(self.path)):
                os.rmdir(self.path)
        except OSError:
            pass
        os.close(self.fd)
        os.close(self.owner)
        self.fd = None


def _empty(fd):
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


def remove_stale(parent):
    """Removes what killed runs of this machine's current boot left in
    `parent`: run directories whose owner file no process holds locked.
    The copy of a file that such a run was rewriting is the only whole copy
    of its lines: it goes beside that file under the name linesort gives
    such a copy, and is named once on standard error. Anything else is
    left alone; a run of another machine, or of this one before it
    restarted, cannot be told from one that lives."""
    try:
        held = os.open(parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        for name in os.listdir(held):
            if STALE.fullmatch(name):
                _remove_if_stale(held, name)
    except OSError:
        pass
    finally:
        os.close(held)


def _remove_if_stale(parent, name):
    try:
        directory = os.open(name, FLAGS, dir_fd=parent)
    except OSError:
        return
    try:
        owner = os.open(OWNER, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory)
    except OSError:
        os.close(directory)
        return
    try:
        this_boot = boot()
        fcntl.flock(owner, fcntl.LOCK_EX | fcntl.LOCK_NB)
        mine = this_boot and os.read(owner, 200).split(b" ")[0] == this_boot
        if not mine or os.fstat(directory).st_uid != os.geteuid():
            return
        copy = keep_copy(parent, directory)
        if copy is not None:
            _log(f"[ERR] write {os.path.join(_place(parent), copy[0])}: a killed run left it "
                 f"part sorted; the sorted lines are kept in {copy[1]}")
        _empty(directory)
        if os.path.samestat(os.fstat(directory), os.stat(name, dir_fd=parent,
                                                          follow_symlinks=False)):
            os.rmdir(name, dir_fd=parent)
    except OSError:
        pass  # a run that lives, or a file system without locks
    finally:
        os.close(owner)
        os.close(directory)


def keep_copy(parent, directory):
    """Where the run's directory `directory` holds a rewrite's copy, gives
    it a name of its own beside the file in `parent` that it was written
    into; returns that file's name and the copy's path, else None."""
    try:
        record = os.open(REWRITING, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory)
    except OSError:
        return None
    try:
        target = os.fsdecode(os.read(record, 4096))
    finally:
        os.close(record)
    if not target or "/" in target:
        return None
    while True:
        copy = f".{target}.linesort-copy-{secrets.token_hex(4)}"
        try:
            os.link(OUTPUT, copy, src_dir_fd=directory, dst_dir_fd=parent,
                    follow_symlinks=False)
            break
        except FileExistsError:
            continue
    os.unlink(REWRITING, dir_fd=directory)
    os.fsync(parent)
    return target, os.path.join(_place(parent), copy)


def _place(directory):
    return os.path.realpath(f"/proc/self/fd/{directory}")


def _log(text):
    stamp = time.strftime("%Y/%m/%d %H:%M:%S ")
    try:
        os.write(2, os.fsencode(stamp + text) + b"\r\n")
    except OSError:
        pass
