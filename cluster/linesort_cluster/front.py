"""The command line, the binary the workers run, the progress line and
the run's own messages: "[ERR] " lines on standard output, status 1 for a
failed run, 2 for a malformed command line."""

import argparse
import os
import shutil
import statistics
import sys
import time

SUCCESS, FAILURE = 0, 1


def parse(arguments):
    parser = argparse.ArgumentParser(
        prog="linesort-cluster", allow_abbrev=False,
        description="Sorts the lines of a text file in byte order on a Dask cluster, "
        "with linesort doing every sort.")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running cluster's scheduler, tcp://HOST:PORT (default: a "
                        "local cluster)")
    parser.add_argument("--workers", metavar="N", type=_positive,
                        help="sorts at once on the local cluster, one thread of its one "
                        "worker each (default: the cores)")
    parser.add_argument("--linesort", metavar="PATH", help="the linesort that the workers run")
    parser.add_argument("--scratch", metavar="DIR",
                        help="directory for intermediate parts (default: the output's)")
    parser.add_argument("--phase-times", action="store_true",
                        help="print where the time went, phase by phase, on standard error")
    parser.add_argument("-i", metavar="INPUT", default="", help="Input File")
    parser.add_argument("-o", metavar="OUTPUT", default="", help="Output File")
    parser.add_argument("-t", action="store_true", help="Trim all leading and trailing spaces")
    options = parser.parse_args(arguments)
    if options.scheduler is not None and options.workers is not None:
        parser.error("--workers is for the local cluster; a running cluster has its own")
    if options.scheduler is not None:
        from distributed.comm.addressing import parse_address, parse_host_port

        try:
            parse_host_port(parse_address(options.scheduler)[1])
        except ValueError as failure:
            parser.error(f"--scheduler {options.scheduler}: {failure}")
    if options.linesort is not None and not _executable(options.linesort):
        parser.error(f"--linesort {options.linesort}: not an executable file")
    return options


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"invalid worker count: {text!r}")
    return value


def _executable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


# Where the source tree's builds put linesort: the quick start's release
# build first, then the build with tests.
BUILDS = ("release", "default")
NOT_FOUND = ("open linesort: not found beside linesort-cluster, in build/release or "
             "build/default of the source tree, or on PATH; name it with --linesort")


def find_linesort(given, program=None):
    """The binary that the workers run: the one given, else the one
    installed beside this program, then the source tree's builds, then
    PATH's."""
    if given is not None:
        return os.path.abspath(given)
    here = os.path.dirname(os.path.realpath(program or sys.argv[0]))
    candidates = [os.path.join(here, "linesort")]
    candidates += [os.path.join(here, os.pardir, "build", build, "linesort") for build in BUILDS]
    for candidate in candidates:
        if _executable(candidate):
            return os.path.realpath(candidate)
    found = shutil.which("linesort")
    return os.path.realpath(found) if found else None


def error(text):
    """A message of the run on standard output. With standard output
    closed it goes nowhere; the status still tells."""
    try:
        os.write(1, b"[ERR] " + os.fsencode(text) + b"\r\n")
    except OSError:
        pass


class Progress:
    """One line on a terminal, as linesort's: shown once the run has taken
    a second, redrawn at most four times a second, erased with blanks
    before any message and at the end."""

    DELAY, INTERVAL = 1.0, 0.25

    def __init__(self, fd=2):
        try:
            self.fd = fd if os.isatty(fd) else None
        except OSError:
            self.fd = None
        self.start = time.monotonic()
        self.last = None
        self.width = 0
        self.text = ""

    def show(self, phase, done, total):
        """`phase` with `done` of `total` steps, "sorting ranges 2 of 6"."""
        if self.fd is None:
            return
        self.draw(f"{phase} {done:,} of {total:,}", phase, done == total)

    def draw(self, text, phase, last):
        if self.fd is None:
            return
        now = time.monotonic()
        if now - self.start < self.DELAY or (
                self.text.startswith(phase) and self.last is not None
                and now - self.last < self.INTERVAL and not last):
            return
        self._write("\r" + text + " " * max(0, self.width - len(text)))
        self.width = max(self.width, len(text))
        self.text, self.last = text, now

    def show_bytes(self, phase, done):
        """`phase` with the bytes done so far, "copying the input 12 MiB"."""
        if done >= 10 << 30:
            amount = f"{done / (1 << 30):.1f} GiB"
        else:
            amount = f"{done >> 20} MiB" if done >= 1 << 20 else f"{done >> 10} KiB"
        self.draw(f"{phase} {amount}", phase, False)

    def erase(self):
        if self.fd is not None and self.width:
            self._write("\r" + " " * self.width + "\r")
            self.width = 0
            self.text = ""

    def _write(self, text):
        try:
            os.write(self.fd, text.encode())
        except OSError:
            self.fd = None


class Clock:
    """Wall time by phase, and the median task's split of its own time, for
    --phase-times."""

    def __init__(self, on):
        self.on = on
        self.start = self.last = time.monotonic()
        self.lines = []

    def phase(self, name, results=(), note=""):
        if not self.on:
            return
        now = time.monotonic()
        line = f"{name}: {now - self.last:.3f} s" + (f" ({note})" if note else "")
        timed = [result["seconds"] for result in results if "seconds" in result]
        if timed:
            split = ", ".join(f"{what} {statistics.median(t[what] for t in timed):.3f} s"
                              for what in timed[0])
            line += f" (median task: {split}; {len(timed)} tasks)"
        self.lines.append(line)
        self.last = now

    def report(self):
        if self.on:
            self.lines.append(f"total: {time.monotonic() - self.start:.3f} s")
            try:
                os.write(2, "".join(line + "\n" for line in self.lines).encode())
            except OSError:
                pass
