"""Sorting a file into itself on Linux: the file is replaced whole or kept
whole, however the run ends, and keeps what users see of it.

    in_place_test.py --binary build/default/linesort

Runs are killed at random moments, system calls are made to fail or are
traced with strace, and permissions are dropped with setpriv; where the
machine cannot do a thing the test is skipped and says why (under CI=true
it fails instead).
"""

import argparse
import errno
import hashlib
import os
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from binary_test_case import BinaryTestCase, Run

BINARY = ""
STAMP = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def reason(code):
    return os.strerror(code).encode()


def sorted_output(data):
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return b"".join(line.removesuffix(b"\r") + b"\r\n" for line in sorted(
        line.removesuffix(b"\r") for line in lines))


def digest(data):
    return hashlib.sha256(data).hexdigest()


class InPlaceTest(BinaryTestCase):
    directory_prefix = "linesort-in-place-"

    def skip_because(self, why):
        # CI runs as root with the tools installed, so there a missing
        # ability is a broken set-up, not a reason to skip.
        if os.environ.get("CI") == "true":
            self.fail("cannot run in CI: " + why)
        self.skipTest(why)

    def need(self, *tools):
        for tool in tools:
            if shutil.which(tool) is None:
                self.skip_because(tool + " is not installed")

    def run_tool(self, *arguments, wrapper=(), timeout=120):
        # LeakSanitizer cannot stop the world under a tracer.
        environment = dict(os.environ, ASAN_OPTIONS="detect_leaks=0") if wrapper else None
        completed = subprocess.run([*wrapper, BINARY, *arguments], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=environment, timeout=timeout)
        return Run(completed)

    def sort_in_place(self, name, wrapper=()):
        return self.run_tool("-i", self.path(name), "-o", self.path(name), wrapper=wrapper)

    def assert_only(self, *names):
        """Nothing but `names` is left in the test's directory."""
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))


class ReplacementTest(InPlaceTest):
    def test_killed_at_any_moment_the_file_is_old_or_sorted(self):
        # About 24 MB of distinct lines, so that reading, sorting, writing
        # and the flush each take a while.
        randomness = random.Random(20261222)
        lines = [b"%016x %s" % (randomness.getrandbits(64), b"x" * randomness.randrange(0, 20))
                 for _ in range(800_000)]
        original = b"\n".join(lines) + b"\n"
        sorted_bytes = sorted_output(original)
        states = {digest(original): "old", digest(sorted_bytes): "sorted"}
        # A run's length varies with what the device is doing: the median
        # of three places the moments.
        durations = []
        for _ in range(3):
            self.write("data.txt", original)
            start = time.monotonic()
            self.assertEqual(self.sort_in_place("data.txt").status, 0)
            durations.append(time.monotonic() - start)
        duration = sorted(durations)[1]

        seen = {}
        signals = [signal.SIGKILL] * 24 + [signal.SIGINT] * 8 + [signal.SIGTERM] * 8
        for number, which in enumerate(signals):
            with self.subTest(kill=number, signal=which.name):
                self.write("data.txt", original)
                process = subprocess.Popen([BINARY, "-i", "data.txt", "-o", "data.txt"],
                                           cwd=self.dir, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
                # Half of the moments fall in the run's second half, where
                # the sorted lines are written, flushed and renamed.
                earliest = 0 if number % 2 else duration * 0.5
                time.sleep(randomness.uniform(earliest, duration * 1.1))
                process.send_signal(which)
                status = process.wait(timeout=60)
                self.assertIn(status, (0, -which))
                state = states.get(digest(self.read("data.txt")), "damaged")
                self.assertNotEqual(state, "damaged")
                self.assert_only("data.txt")
                seen[state] = seen.get(state, 0) + 1
        print(f"\nkilled {len(signals)} runs of about {duration:.2f} s: {seen}", file=sys.stderr)

    def test_the_file_keeps_its_identity(self):
        # An access list that grants a second user, and an attribute of the
        # user's own; the owner and group only root may give.
        acl = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, permissions, who) for
                                              tag, permissions, who in [
            (0x01, 6, 0xFFFFFFFF), (0x02, 4, 1234), (0x04, 4, 0xFFFFFFFF),
            (0x10, 4, 0xFFFFFFFF), (0x20, 0, 0xFFFFFFFF)])
        path = self.write("data.txt", b"b\na\n", mode=0o640)
        attributes = {"user.origin": b"linesort test"}
        try:
            os.setxattr(path, "system.posix_acl_access", acl)
            attributes["system.posix_acl_access"] = acl
        except OSError:
            pass
        os.setxattr(path, "user.origin", b"linesort test")
        if os.geteuid() == 0:
            os.chown(path, 1234, 5678)
        before = os.stat(path)
        run = self.sort_in_place("data.txt")
        self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
        after = os.stat(path)
        self.assertEqual(self.read("data.txt"), b"a\r\nb\r\n")
        self.assertEqual((stat.S_IMODE(after.st_mode), after.st_uid, after.st_gid),
                         (stat.S_IMODE(before.st_mode), before.st_uid, before.st_gid))
        self.assertEqual({name: os.getxattr(path, name) for name in os.listxattr(path)}, attributes)
        self.assertNotEqual(after.st_ino, before.st_ino, "the file was not replaced")
        self.assert_only("data.txt")

    def test_a_symbolic_link_stays_a_link(self):
        os.mkdir(self.path("real"))
        self.write("real/data.txt", b"b\na\n")
        os.symlink("real/data.txt", self.path("link"))
        run = self.run_tool("-i", "link", "-o", "link")
        self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
        self.assertTrue(os.path.islink(self.path("link")))
        self.assertEqual(self.read("real/data.txt"), b"a\r\nb\r\n")
        self.assertEqual(sorted(os.listdir(self.path("real"))), ["data.txt"])

    def test_system_calls_flush_the_new_file_before_it_takes_the_name(self):
        self.need("strace")
        path = self.write("data.txt", b"b\na\n")
        log = self.path("strace.log")
        run = self.sort_in_place("data.txt", wrapper=[
            "strace", "-f", "-o", log, "-e",
            "trace=openat,fsync,fdatasync,linkat,rename,renameat,renameat2,close"])
        self.assertEqual(run.status, 0)
        with open(log) as handle:
            calls = handle.read()
        os.remove(log)
        directory = re.search(r'openat\(AT_FDCWD, "' + re.escape(self.dir) +
                              r'", [^)]*O_DIRECTORY[^)]*\) = (\d+)', calls)
        new = re.search(r'openat\((\d+), "\.", [^)]*O_TMPFILE[^)]*\) = (\d+)', calls)
        self.assertTrue(directory and new, calls)
        directory_fd, new_fd = directory.group(1), new.group(2)
        order = [
            r"fsync\(" + new_fd + r"\) += 0",
            r"linkat\(.*" + new_fd + r'.*"\.data\.txt\.linesort-[0-9a-f]{8}"',
            r'renameat2?\(' + directory_fd + r', "\.data\.txt\.linesort-[0-9a-f]{8}", ' +
            directory_fd + r', "data\.txt"',
            r"fsync\(" + directory_fd + r"\) += 0",
        ]
        position = 0
        for step in order:
            found = re.compile(step).search(calls, position)
            self.assertIsNotNone(found, f"{step} after position {position} in\n{calls}")
            position = found.end()
        self.assertEqual(self.read("data.txt"), b"a\r\nb\r\n")
        self.assertEqual(os.stat(path).st_nlink, 1)


class FailureTest(InPlaceTest):
    """Failures of the replacement leave the old bytes and nothing beside
    them."""

    def setUp(self):
        self.need("strace")
        super().setUp()

    def traced(self, injection):
        return ["strace", "-f", "-o", os.devnull, "-e", "inject=" + injection]

    def test_each_failure_keeps_the_old_file(self):
        original = b"c\nb\na\n"
        sorted_bytes = b"a\r\nb\r\nc\r\n"
        # A failed write is the small disk's test (fault_injection_test.py):
        # a sanitizer build writes to a pipe of its own, so writes cannot be
        # counted here. The first fsync is the new file's, the second the
        # directory's.
        cases = [
            ("flush", "fsync:error=EIO:when=1", b"[ERR] sync", False),
            ("rename", "rename,renameat,renameat2:error=EIO", b"[ERR] sync", False),
            ("no room", "fallocate:error=ENOSPC", b"[ERR] open", False),
            ("directory flush", "fsync:error=EIO:when=2", b"[ERR] sync", True),
        ]
        for name, injection, stdout, replaced in cases:
            with self.subTest(name):
                path = self.write("data.txt", original)
                run = self.sort_in_place("data.txt", wrapper=self.traced(injection))
                self.assertEqual(run.status, 1)
                code = errno.ENOSPC if name == "no room" else errno.EIO
                message = b" " + path.encode() + b": " + reason(code) + b"\r\n"
                self.assertEqual(run.stdout, stdout + message)
                self.assertEqual(run.stderr, b"")
                self.assertEqual(self.read("data.txt"), sorted_bytes if replaced else original)
                self.assert_only("data.txt")

    def test_without_unnamed_files_a_hidden_name_is_used_and_removed(self):
        # The second openat() that names the directory is the one asking for
        # an unnamed file; failing it as a file system without them would
        # leaves the hidden name, which an interruption must remove too.
        original = b"".join(b"%07d\n" % number for number in range(300_000, 0, -1))
        for interrupt in (None, signal.SIGINT, signal.SIGTERM):
            with self.subTest(interrupt=interrupt and interrupt.name):
                self.write("data.txt", original)
                wrapper = ["strace", "-f", "-o", os.devnull, "-P", self.dir, "-e",
                           "inject=openat:error=EOPNOTSUPP:when=2"]
                if interrupt is None:
                    run = self.sort_in_place("data.txt", wrapper=wrapper)
                    self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
                    self.assertEqual(self.read("data.txt"), sorted_output(original))
                else:
                    # The tracer passes the signal on; the run is stopped
                    # while it writes, with the hidden file there.
                    process = subprocess.Popen(
                        wrapper + ["-e", "inject=write:delay_enter=2000000:when=1", BINARY, "-i",
                                   "data.txt", "-o", "data.txt"], cwd=self.dir,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    hidden = self.wait_for_hidden_file()
                    self.assertRegex(hidden, r"\A\.data\.txt\.linesort-[0-9a-f]{8}\Z")
                    os.kill(self.tracee_of(process.pid), interrupt)
                    process.wait(timeout=60)
                    self.assertEqual(self.read("data.txt"), original)
                self.assert_only("data.txt")

    def wait_for_hidden_file(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            hidden = [name for name in os.listdir(self.dir) if name != "data.txt"]
            if hidden:
                return hidden[0]
            time.sleep(0.01)
        self.fail("no hidden file appeared")

    @staticmethod
    def tracee_of(tracer):
        with open(f"/proc/{tracer}/task/{tracer}/children") as handle:
            return int(handle.read().split()[0])


class FallbackTest(InPlaceTest):
    """Where a new file cannot take the old one's place, the file is
    rewritten in place: same inode, every name sorted."""

    WRAPPER = ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner,-chown"]

    def test_every_hard_link_sees_the_sorted_lines(self):
        path = self.write("data.txt", b"b\na\n")
        os.link(path, self.path("other.txt"))
        inode = os.stat(path).st_ino
        run = self.sort_in_place("data.txt")
        self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
        for name in ("data.txt", "other.txt"):
            self.assertEqual(self.read(name), b"a\r\nb\r\n")
            self.assertEqual(os.stat(self.path(name)).st_ino, inode)
        self.assert_only("data.txt", "other.txt")

    def test_no_new_file_where_the_process_may_not_make_one(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skip_because("needs root and setpriv to take rights away")
        # A directory closed to new files, and a file whose owner the
        # process cannot give a new file.
        os.mkdir(self.path("sealed"))
        self.write("sealed/data.txt", b"b\na\n", mode=0o666)
        os.chmod(self.path("sealed"), 0o555)
        self.write("foreign.txt", b"d\nc\n", mode=0o666)
        os.chown(self.path("foreign.txt"), 4321, 4321)
        for name, expected in (("sealed/data.txt", b"a\r\nb\r\n"), ("foreign.txt", b"c\r\nd\r\n")):
            with self.subTest(name):
                inode = os.stat(self.path(name)).st_ino
                run = self.run_tool("-i", name, "-o", name, wrapper=self.WRAPPER)
                self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
                self.assertEqual(self.read(name), expected)
                self.assertEqual(os.stat(self.path(name)).st_ino, inode)
        self.assertEqual(os.listdir(self.path("sealed")), ["data.txt"])
        self.assertEqual(os.stat(self.path("foreign.txt")).st_uid, 4321)

    def stop_linked_run(self, injections, which):
        """Sorts data.txt, a file with a second name and so rewritten in
        place, into itself under strace with `injections`, one of which
        stalls a call for seconds; sends `which` to the run a second in,
        and returns the file's bytes from before."""
        self.need("strace")
        original = b"b\na\n" * 1000
        path = self.write("data.txt", original)
        os.link(path, self.path("other.txt"))
        tracer = ["strace", "-f", "-o", os.devnull]
        for injection in injections:
            tracer += ["-e", "inject=" + injection]
        process = subprocess.Popen(tracer + [BINARY, "-i", "data.txt", "-o", "data.txt"],
                                   cwd=self.dir, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        time.sleep(1)
        os.kill(FailureTest.tracee_of(process.pid), which)
        process.wait(timeout=60)
        return original

    def test_reserving_room_leaves_the_size_alone(self):
        # A run stopped right after the reservation must leave the file
        # exactly as it was, or a rerun would read a tail of zeros as lines.
        original = self.stop_linked_run(["write:delay_enter=3000000:when=1"], signal.SIGKILL)
        self.assertEqual(self.read("data.txt"), original)

    def test_an_interruption_while_room_is_written_waits_for_the_rewrite(self):
        # Where the file system cannot reserve room without writing, zeros
        # go past the file's end first; an interruption then must not leave
        # them there as a line of NULs.
        original = self.stop_linked_run(
            ["fallocate:error=EOPNOTSUPP", "pwrite64:delay_enter=2000000:when=1"], signal.SIGTERM)
        self.assertEqual(self.read("data.txt"), sorted_output(original))

class ChangeTest(InPlaceTest):
    def test_a_file_that_grows_while_it_is_read_is_left_alone(self):
        self.need("strace")
        original = b"".join(b"%06d\n" % number for number in range(20000, 0, -1))
        path = self.write("data.txt", original)
        # The second read waits a second, long enough for another writer.
        process = subprocess.Popen(
            ["strace", "-f", "-o", os.devnull, "-P", path, "-e",
             "inject=read:delay_enter=1000000:when=2", BINARY, "-i", path, "-o", path],
            cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        time.sleep(0.3)
        with open(path, "ab") as handle:
            handle.write(b"appended\n")
        stdout, stderr = process.communicate(timeout=60)
        self.assertEqual((process.returncode, stderr), (1, b""))
        self.assertEqual(stdout, b"[ERR] read " + path.encode() + b": changed while being read\r\n")
        self.assertEqual(self.read("data.txt"), original + b"appended\n")
        self.assert_only("data.txt")

    def test_the_same_pipe_is_refused_at_once(self):
        fifo = self.path("pipe")
        os.mkfifo(fifo)
        writer = subprocess.Popen(["sh", "-c", 'printf "b\\na\\n" > "$1"', "sh", fifo])
        try:
            run = self.run_tool("-i", "pipe", "-o", "pipe", timeout=30)
        finally:
            writer.kill()
            writer.wait()
        self.assertEqual((run.status, run.stderr), (1, b""))
        self.assertEqual(run.stdout, b"[ERR] open pipe: input and output are the same pipe\r\n")


def main():
    global BINARY
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    options, rest = parser.parse_known_args()
    BINARY = os.path.abspath(options.binary)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
