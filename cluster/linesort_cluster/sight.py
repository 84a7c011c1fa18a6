"""What a worker checks before it acts for a run: that it sees the
files as the machine that runs the program sees them, and that each of
the run's own directories is the run's."""

import os
import stat

from linesort_cluster.errors import Blind
from linesort_cluster.job import Job

# The file in a run's directory that says whose it is.
OWNER = "owner"


def worker_name():
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return "a worker"


def open_run_directory(job, path):
    """The run's own directory at `path`, held, once it shows itself to be
    the run's: this user's, for this user alone, with the owner file that
    holds the run's secret. Whoever owns the directory around it may put
    another under its name at any moment; everything in it is reached
    through the descriptor, never by a name looked up again. Gives the
    descriptor, or the problem as text."""
    # A descriptor of this process's own (/proc/PID/fd/N) is a link by
    # nature; any other final link is someone else's doing.
    follow = 0 if path.startswith("/proc/") else os.O_NOFOLLOW
    try:
        directory = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC | follow)
    except OSError as error:
        return None, f"{path}: {os.strerror(error.errno)}"
    try:
        held = os.fstat(directory)
        if held.st_uid != job.owner or stat.S_IMODE(held.st_mode) != 0o700:
            raise ValueError()
        owner = os.open(OWNER, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory)
        try:
            secret = os.read(owner, len(job.secret) + 1)
        finally:
            os.close(owner)
        if secret != job.secret:
            raise ValueError()
    except (OSError, ValueError):
        os.close(directory)
        return None, f"{path}: another directory than this machine's"
    return directory, None


class Directories:
    """The run's directories that a task needs, opened and checked, and
    closed at the task's end."""

    def __init__(self, job, *paths):
        self.job, self.paths, self.fds = job, paths, []

    def __enter__(self):
        for path in self.paths:
            fd, problem = open_run_directory(self.job, path)
            if fd is None:
                self.__exit__()
                return {"error": Blind(worker_name(), problem)}
            self.fds.append(fd)
        return self.fds

    def __exit__(self, *failure):
        for fd in self.fds:
            os.close(fd)
        self.fds = []


def check_sight(paths):
    """What of `paths` this worker cannot see as the driver sees it; empty
    when it sees them all. Each path comes with what it must be: a file of
    that size (an int), or anything that exists (None)."""
    problems = []
    for path, expected in paths.items():
        try:
            status = os.stat(path)
        except OSError as error:
            problems.append(f"{path}: {os.strerror(error.errno)}")
            continue
        if isinstance(expected, int) and status.st_size != expected:
            problems.append(f"{path}: {status.st_size} bytes, not {expected}")
    return problems


def check_job(job):
    """The first of what this worker cannot see of `job` as the driver
    sees it, or None: the paths, and each of the run's directories."""
    job = Job.of(job)
    problems = check_sight(job.sight)
    for path in dict.fromkeys((job.scratch, job.home)):
        if problems or not path:
            break
        fd, problem = open_run_directory(job, path)
        if fd is None:
            problems.append(problem)
        else:
            os.close(fd)
    return problems[0] if problems else None


def blind(job):
    """The error value for a worker that does not see the job's files, which
    a worker that joined after the driver's check may not."""
    if not job.sight:
        return None
    problem = check_job(job)
    return {"error": Blind(worker_name(), problem)} if problem else None
