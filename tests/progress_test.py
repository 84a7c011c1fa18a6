"""The progress line of a slow run: on a real terminal (a tmux pane) it
shows while the run waits, and nothing of it stays; log lines written
meanwhile stand whole. Where standard error is a file or a pipe, nothing
of it is written at all.

The log lines come from a full disk: a small file system of the run's own
(a tmpfs mounted in a mount namespace, which needs root), so that the
output is a regular file and the line is still shown while it is written.

    progress_test.py --binary build/default/linesort

The run is slowed on purpose: its input is a FIFO that the test feeds one
line, then holds for longer than the progress line's delay while the run
waits in its read, then feeds the rest.
"""

import os
import re
import shlex
import subprocess
import sys
import time

import binary_test_case
from binary_test_case import BinaryTestCase

BINARY = ""

# Longer than the second after which the line appears.
HOLD_SECONDS = 1.5
# Long lines: more than the bytes after which the run reads its clock,
# and one log line each on a full device.
REST = b"".join(bytes([ord("a") + i]) * 50000 + b"\n" for i in range(4))
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
LOG_LINE = re.compile(STAMP + r"\[ERR\] write /dev/full: [^\r\n]+")
PHASES = ("reading", "sorting", "writing")


class ProgressTest(BinaryTestCase):
    directory_prefix = "linesort-progress-"

    def setUp(self):
        super().setUp()
        self.fifo = self.path("input")
        os.mkfifo(self.fifo)

    def feed_slowly(self, then=lambda: None):
        """Feeds the FIFO: one line, a hold, the rest; calls `then` before
        it closes the FIFO."""
        with open(self.fifo, "wb", buffering=0) as fifo:
            fifo.write(b"first\n")
            time.sleep(HOLD_SECONDS)
            fifo.write(REST)
            then()

    def test_on_a_terminal_the_line_shows_and_goes_and_log_lines_stand_whole(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        socket = f"linesort-progress-{os.getpid()}"
        tmux = ["tmux", "-L", socket, "-f", "/dev/null"]
        small = self.path("small")
        os.mkdir(small)
        output = os.path.join(small, "out")
        # Room for the first sorted line and part of the second.
        run = (f"mount -t tmpfs -o size=64k linesort-small {shlex.quote(small)} && "
               f"exec {shlex.quote(BINARY)} -i {shlex.quote(self.fifo)} -o {shlex.quote(output)}")
        command = f"unshare -m sh -c {shlex.quote(run)}; echo linesort-ended-$?; sleep 600"
        subprocess.run(tmux + ["new-session", "-d", "-x", "200", "-y", "50", command], check=True)
        self.addCleanup(subprocess.run, tmux + ["kill-server"], stderr=subprocess.DEVNULL)

        def pane():
            return subprocess.run(tmux + ["capture-pane", "-p"], check=True, capture_output=True,
                                  text=True).stdout

        def wait_for(text):
            deadline = time.monotonic() + 60
            while text not in pane():
                self.assertLess(time.monotonic(), deadline, f"{text!r} never showed:\n{pane()}")
                time.sleep(0.05)

        self.feed_slowly(then=lambda: wait_for("reading "))
        wait_for("linesort-ended-")

        lines = [line for line in pane().splitlines() if line.strip()]
        self.assertEqual(lines[-1], "linesort-ended-1", lines)
        # The four lines that did not fit, each logged on a line of its own.
        logged = lines[:-1]
        self.assertEqual(len(logged), 4, lines)
        for line in logged:
            self.assertRegex(line, rf"\A{STAMP}\[ERR\] write {re.escape(output)}: No space left on device\Z")
        for phase in PHASES:
            self.assertNotIn(phase, "".join(lines))

    def test_off_a_terminal_nothing_of_it_is_written(self):
        for target in ("file", "pipe"):
            with self.subTest(target=target):
                error_file = open(self.path("stderr"), "w+b")
                self.addCleanup(error_file.close)
                process = subprocess.Popen(
                    [BINARY, "-i", self.fifo, "-o", "/dev/full"], stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL,
                    stderr=error_file if target == "file" else subprocess.PIPE)
                self.feed_slowly()
                _, piped = process.communicate(timeout=60)
                error_file.seek(0)
                error = (piped if target == "pipe" else error_file.read()).decode()
                self.assertEqual(process.returncode, 1)
                # Log lines and nothing else: no carriage return but those
                # that end them.
                self.assertRegex(error, rf"\A(?:{LOG_LINE.pattern}\r\n){{5}}\Z")


def main():
    binary_test_case.main(sys.modules[__name__])


if __name__ == "__main__":
    main()
