"""The commit of a file sorted into itself, done by linesort-task with
linesort's own replacement or rewrite, its checks, lock, lease, signal
handling and messages. The driver starts it once the input is open and
talks to it in lines (see cluster/task/commit.h): the task says whether
the run is in place, makes the new file and names it, and commits it when
told to. The task prints its own failures; they pass through unchanged."""

import os
import stat
import subprocess
import sys

from linesort_cluster.errors import Failure, Interrupted


class CommitTask:
    def __init__(self, task, input_fd, lines_fd, input_name, output_name):
        """Starts the task on the input that was opened and the driver's own
        new file, which the workers fill where the task rewrites the file."""
        command = [task, "commit", "--input", str(input_fd), "--lines", str(lines_fd),
                   "--input-name", input_name, "--output-name", output_name]
        try:
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE,
                                            pass_fds=(input_fd, lines_fd))
        except OSError as failure:
            raise Failure(f"open {task}: {os.strerror(failure.errno)}") from None
        self.in_place = self.expect("in place", "separate") == "in place"
        if not self.in_place:
            self.finish()

    def expect(self, *answers):
        """The task's next line, one of `answers` (or starting with one
        that ends in a space); else what it printed goes out as it is and
        the run fails with the task's status."""
        line = self.process.stdout.readline()
        text = line.decode("utf-8", "surrogateescape").rstrip("\n")
        for answer in answers:
            if text == answer or (answer.endswith(" ") and text.startswith(answer)):
                return text
        self.pass_through(line)
        self.finish()
        raise Failure(None)

    def create(self, size):
        """Has the task make the new file for `size` bytes: the shared path
        the workers write into, or None when the task rewrites the file
        from the driver's own."""
        self.send(f"create {size}\n")
        answer = self.expect("shared ", "rewrite")
        if answer == "rewrite":
            return None
        return os.path.abspath(answer[len("shared "):])

    def commit(self):
        self.send("commit\n")
        status = self.finish()
        if status < 0:
            # It ended as linesort would have: this run ends alike.
            raise Interrupted(-status)
        if status != 0:
            raise Failure(None)

    def send(self, text):
        try:
            self.process.stdin.write(text.encode())
            self.process.stdin.flush()
        except OSError:
            pass  # it ended: what it printed says why

    def pass_through(self, first=b""):
        rest = self.process.stdout.read()
        sys.stdout.flush()
        out = sys.stdout.buffer
        out.write(first + rest)
        out.flush()

    def finish(self):
        """Lets the task go (without "commit" it discards what it made) and
        gives back its status once it ended, its messages passed on."""
        if self.process.stdin is not None and not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except OSError:
                pass
        if not self.process.stdout.closed:
            self.pass_through()
            self.process.stdout.close()
        return self.process.wait()


NOT_THE_NEW_FILE = "the new file was replaced by another"


class NotTheNewFile(Exception):
    """The shared path does not hold the file the task made."""


def identity(path):
    """What a worker checks the shared file against before writing: its
    owner, device, inode and mode, and the private directory's device and
    inode."""
    held = os.stat(path, follow_symlinks=False)
    directory = os.stat(os.path.dirname(path), follow_symlinks=False)
    return [held.st_uid, held.st_dev, held.st_ino, held.st_mode, directory.st_dev,
            directory.st_ino]


def open_checked(path, expected):
    """Opens the shared new file for writing through its private directory,
    never through a link, and only when both are what the task made: the
    directory of the run's user and closed to everyone else (0700), the
    file a regular one of the same owner, device, inode and mode."""
    uid, device, inode, mode, directory_device, directory_inode = expected
    directory = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW
                        | os.O_CLOEXEC)
    try:
        held = os.fstat(directory)
        if (held.st_uid, held.st_dev, held.st_ino, stat.S_IMODE(held.st_mode)) != (
                uid, directory_device, directory_inode, 0o700):
            raise NotTheNewFile()
        fd = os.open(os.path.basename(path), os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC,
                     dir_fd=directory)
    finally:
        os.close(directory)
    held = os.fstat(fd)
    if not stat.S_ISREG(held.st_mode) or (held.st_uid, held.st_dev, held.st_ino,
                                          held.st_mode) != (uid, device, inode, mode):
        os.close(fd)
        raise NotTheNewFile()
    return fd
