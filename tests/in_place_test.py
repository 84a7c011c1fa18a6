"""Sorting a file into itself on Linux: the file is replaced whole or kept
whole, however the run ends, and keeps what users see of it.

    in_place_test.py --binary build/default/linesort

System calls are made to fail or to wait by strace, so that another
program can change the file in a window opened on purpose; permissions are
dropped with setpriv, limits set as ulimit would. Where the machine cannot
do a thing the test is skipped and says why (under CI=true it fails
instead).
"""

import errno
import os
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import binary_test_case
from binary_test_case import BinaryTestCase, Run, reason, sorted_output

BINARY = ""
STAMP = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
CHANGED = b": changed while being read\r\n"
# The calls that windows are opened in, by their number on x86-64, as
# /proc/PID/syscall shows the call a process is stopped in.
CALL_NUMBERS = {"read": 0, "write": 1, "pwrite64": 18, "fsync": 74, "openat": 257,
                "linkat": 265, "fallocate": 285}
# The flags of the open of a file to be rewritten in place: O_WRONLY,
# O_NONBLOCK, O_NOFOLLOW and O_CLOEXEC.
REWRITE_OPEN_FLAGS = os.O_WRONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC
# How long a delayed call waits: the window in which a test acts, which it
# enters only once the process is seen stopped in the call.
DELAY = "delay_enter=2000000"


class InPlaceTest(BinaryTestCase):
    directory_prefix = "linesort-in-place-"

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

    def start_traced(self, injections, *arguments, preexec_fn=None, only=None):
        """Starts the tool under strace with `injections`, into calls on the
        path `only` where given; returns the tracer's process and the
        tool's process ID."""
        self.need("strace")
        tracer = ["strace", "-f", "-o", os.devnull] + (["-P", only] if only else [])
        for injection in injections:
            tracer += ["-e", "inject=" + injection]
        process = subprocess.Popen(tracer + [BINARY, *arguments], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=preexec_fn,
                                   env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        self.addCleanup(process.wait)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        # The tracer starts short-lived children of its own first.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and process.poll() is None:
            try:
                with open(f"/proc/{process.pid}/task/{process.pid}/children") as handle:
                    children = handle.read().split()
                for child in children:
                    if os.readlink(f"/proc/{child}/exe") == os.path.realpath(BINARY):
                        return process, int(child)
            except OSError:
                pass
            time.sleep(0.001)
        self.fail("the tracer did not start the tool")

    def calls_up_to(self, data, call, marker, linked=False):
        """How many calls of `call` a run that sorts `data` into itself
        (with a second name, given `linked`) makes, up to and with the
        first whose line in strace's log holds `marker`: a traced run on a
        copy tells."""
        scratch = tempfile.mkdtemp(prefix="linesort-count-")
        self.addCleanup(shutil.rmtree, scratch)
        name = os.path.join(scratch, "data.txt")
        with open(name, "wb") as handle:
            handle.write(data)
        if linked:
            os.link(name, os.path.join(scratch, "other.txt"))
        log = os.path.join(scratch, "calls.log")
        run = self.run_tool("-i", name, "-o", name,
                            wrapper=["strace", "-f", "-o", log, "-e", "trace=" + call])
        self.assertEqual(run.status, 0)
        with open(log) as handle:
            calls = [line for line in handle if call + "(" in line]
        found = [number for number, line in enumerate(calls, 1) if marker in line]
        self.assertTrue(found, "".join(calls))
        return found[0]

    def wait_until_in(self, process, tracee, call, path=None, flags=None):
        """Returns once the tool is stopped in `call` (on the file `path`,
        where given, when the call's first argument is a descriptor; with
        the third argument `flags`, where given), which a delay holds. The
        tracer stops every call for a moment, so a call that is made
        elsewhere too (read, openat) needs its file or flags named."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and process.poll() is None:
            try:
                with open(f"/proc/{tracee}/syscall") as handle:
                    fields = handle.read().split()
                if fields and fields[0] == str(CALL_NUMBERS[call]) and (
                        path is None or
                        os.readlink(f"/proc/{tracee}/fd/{int(fields[1], 16)}") == path) and (
                        flags is None or int(fields[3], 16) == flags):
                    return
            except OSError:
                pass
            time.sleep(0.001)
        self.fail(f"the run never stopped in {call}")

    def assert_in_order(self, calls, steps):
        """Each pattern of `steps` matches in the strace log `calls`, after
        the match of the one before it."""
        position = 0
        for step in steps:
            found = re.compile(step).search(calls, position)
            self.assertIsNotNone(found, f"{step} after position {position} in\n{calls}")
            position = found.end()

    def assert_only(self, *names):
        """Nothing but `names` is left in the test's directory."""
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))


class ReplacementTest(InPlaceTest):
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

    def test_without_an_exchange_of_names_a_plain_rename_replaces_the_file(self):
        self.need("strace")
        self.write("data.txt", b"b\na\n")
        run = self.sort_in_place("data.txt", wrapper=[
            "strace", "-f", "-o", os.devnull, "-e", "inject=renameat2:error=EINVAL"])
        self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
        self.assertEqual(self.read("data.txt"), b"a\r\nb\r\n")
        self.assert_only("data.txt")

    def test_a_kill_around_the_exchange_leaves_each_state_whole(self):
        # Nothing catches SIGKILL. Just before the names are exchanged the
        # hidden name holds the whole sorted copy; just after, the whole
        # old file, until it is removed. Either way the file holds the
        # other one.
        self.need("strace")
        original = b"b\na\n"
        marker = '".data.txt.linesort-'
        for call, in_name, hidden in (("renameat2", original, b"a\r\nb\r\n"),
                                      ("unlinkat", b"a\r\nb\r\n", original)):
            with self.subTest(call):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                self.write("data.txt", original)
                when = self.calls_up_to(original, call, marker)
                run = self.sort_in_place("data.txt", wrapper=[
                    "strace", "-f", "-o", os.devnull,
                    "-e", f"inject={call}:signal=KILL:when={when}"])
                self.assertEqual(run.status, -signal.SIGKILL)
                self.assertEqual(self.read("data.txt"), in_name)
                left = [name for name in os.listdir(self.dir) if name != "data.txt"]
                self.assertEqual(len(left), 1, left)
                self.assertRegex(left[0], r"\A\.data\.txt\.linesort-[0-9a-f]{8}\Z")
                self.assertEqual(self.read(left[0]), hidden)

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
        new = re.search(r'openat\((\d+), "\.", [^)]*O_TMPFILE[^)]*\) = (\d+)', calls)
        self.assertTrue(new, calls)
        directory_fd, new_fd = new.group(1), new.group(2)
        order = [
            r"fsync\(" + new_fd + r"\) += 0",
            r"linkat\(.*" + new_fd + r'.*"\.data\.txt\.linesort-[0-9a-f]{8}"',
            r'renameat2?\(' + directory_fd + r', "\.data\.txt\.linesort-[0-9a-f]{8}", ' +
            directory_fd + r', "data\.txt"',
            r"fsync\(" + directory_fd + r"\) += 0",
        ]
        self.assert_in_order(calls, order)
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
                # Once the name holds the sorted lines, the message says so.
                sorted_note = b"; the file is sorted, but perhaps not yet on the device"
                message = (b" " + path.encode() + b": " + reason(code) +
                           (sorted_note if replaced else b"") + b"\r\n")
                self.assertEqual(run.stdout, stdout + message)
                self.assertEqual(run.stderr, b"")
                self.assertEqual(self.read("data.txt"), sorted_bytes if replaced else original)
                self.assert_only("data.txt")

    def test_without_unnamed_files_a_hidden_name_is_used_and_removed(self):
        # Failing the openat() that asks for an unnamed file, as a file
        # system without them would, leaves the hidden name, which every
        # signal that ends the process must remove too. The flush of the
        # new file waits, the hidden name there, while the signal comes.
        original = b"b\na\n" * 1000
        nth = self.calls_up_to(original, "openat", "O_TMPFILE")
        no_unnamed_file = "openat:error=EOPNOTSUPP:when=%d" % nth
        # The faults too, as anyone may send them.
        signals = (None, signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGUSR1,
                   signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP,
                   signal.SIGSYS)
        for which in signals:
            with self.subTest(signal=which and which.name):
                self.write("data.txt", original)
                process, tracee = self.start_traced(
                    [no_unnamed_file, "fsync:%s:when=1" % DELAY], "-i", "data.txt", "-o",
                    "data.txt", preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
                self.wait_until_in(process, tracee, "fsync")
                hidden = [name for name in os.listdir(self.dir) if name != "data.txt"]
                self.assertEqual(len(hidden), 1, hidden)
                self.assertRegex(hidden[0], r"\A\.data\.txt\.linesort-[0-9a-f]{8}\Z")
                if which is not None:
                    os.kill(tracee, which)
                stdout, stderr = process.communicate(timeout=60)
                if which is None:
                    self.assertEqual((process.returncode, stdout, stderr), (0, b"", b""))
                self.assertEqual(self.read("data.txt"),
                                 sorted_output(original) if which is None else original)
                self.assert_only("data.txt")

    def test_a_name_of_200_to_255_bytes_gets_a_hidden_name_that_fits(self):
        # The hidden names add 18 or 23 bytes to the file's own, which is
        # cut so that the whole stays within the system's limit of 255.
        for length in (200, 255):
            for linked in (False, True):
                with self.subTest(length=length, rewritten_in_place=linked):
                    name = "n" * length
                    path = self.write(name, b"b\na\n")
                    if linked:
                        os.link(path, self.path("other"))
                    run = self.sort_in_place(name)
                    self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
                    self.assertEqual(self.read(name), b"a\r\nb\r\n")
                    self.assert_only(name, *(["other"] if linked else []))
                    for leftover in os.listdir(self.dir):
                        os.remove(self.path(leftover))


class FallbackTest(InPlaceTest):
    """Where a new file cannot take the old one's place, the file is
    rewritten in place: same inode, every name sorted."""

    WRAPPER = ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner,-chown"]

    def test_every_hard_link_sees_the_sorted_lines(self):
        # An empty file too: there is no room to secure for it.
        for original, expected in ((b"b\na\n", b"a\r\nb\r\n"), (b"", b"")):
            with self.subTest(original=original):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                path = self.write("data.txt", original)
                os.link(path, self.path("other.txt"))
                inode = os.stat(path).st_ino
                run = self.sort_in_place("data.txt")
                self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
                for name in ("data.txt", "other.txt"):
                    self.assertEqual(self.read(name), expected)
                    self.assertEqual(os.stat(self.path(name)).st_ino, inode)
                self.assert_only("data.txt", "other.txt")

    def test_the_copy_is_on_the_device_with_its_name_before_the_rewrite(self):
        # A power cut during the rewrite must find the copy: its bytes and
        # its directory entry are flushed before the file's first byte.
        self.need("strace")
        path = self.write("data.txt", b"b\na\n")
        os.link(path, self.path("other.txt"))
        log = self.path("strace.log")
        run = self.sort_in_place("data.txt", wrapper=[
            "strace", "-f", "-o", log, "-e", "trace=openat,fsync,write,unlinkat"])
        self.assertEqual(run.status, 0)
        with open(log) as handle:
            calls = handle.read()
        os.remove(log)
        copy = re.search(r'openat\((\d+), "(\.data\.txt\.linesort-copy-[0-9a-f]{8})", '
                         r'[^)]*O_CREAT[^)]*\) = (\d+)', calls)
        self.assertTrue(copy, calls)
        directory, name, fd = copy.groups()
        order = [
            r"write\(" + fd + r", ",
            r"fsync\(" + fd + r"\) += 0",
            r"fsync\(" + directory + r"\) += 0",
            r'openat\(\d+, "data\.txt", O_WRONLY\|O_NONBLOCK\|O_NOFOLLOW\|O_CLOEXEC\) = (\d+)',
            r'unlinkat\(' + directory + r', "' + re.escape(name) + r'", 0\) = 0',
        ]
        self.assert_in_order(calls, order)
        self.assertEqual(self.read("data.txt"), b"a\r\nb\r\n")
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
        # The copy that a rewrite is made from goes beside the file or
        # nowhere: the sealed directory takes none, so nothing is touched.
        refused = (b"[ERR] open sealed/data.txt: Permission denied; no room beside it for the copy"
                   b" that a rewrite needs\r\n")
        for name, expected, status, message in (
                ("sealed/data.txt", b"b\na\n", 1, refused),
                ("foreign.txt", b"c\r\nd\r\n", 0, b"")):
            with self.subTest(name):
                inode = os.stat(self.path(name)).st_ino
                run = self.run_tool("-i", name, "-o", name, wrapper=self.WRAPPER)
                self.assertEqual((run.status, run.stdout, run.stderr), (status, message, b""))
                self.assertEqual(self.read(name), expected)
                self.assertEqual(os.stat(self.path(name)).st_ino, inode)
        self.assertEqual(os.listdir(self.path("sealed")), ["data.txt"])
        self.assertEqual(os.stat(self.path("foreign.txt")).st_uid, 4321)

    def stop_linked_run(self, injections, call, which, on_the_file=False):
        """Sorts data.txt, a file with a second name and so rewritten in
        place, into itself under strace with `injections` (into calls on
        the file itself only, with `on_the_file`), one of which holds
        `call`; sends `which` to the run while it is held there, and
        returns the file's bytes from before."""
        original = b"b\na\n" * 1000
        path = self.write("data.txt", original)
        os.link(path, self.path("other.txt"))
        process, tracee = self.start_traced(injections, "-i", "data.txt", "-o", "data.txt",
                                            only=path if on_the_file else None)
        self.wait_until_in(process, tracee, call, path if on_the_file else None)
        os.kill(tracee, which)
        process.communicate(timeout=60)
        return original

    def test_reserving_room_leaves_the_size_alone(self):
        # A run killed right after the file's reservation, in its first
        # write, must leave the file exactly as it was, or a rerun would
        # read a tail of zeros as lines; the copy of the sorted lines stays
        # beside it.
        original = self.stop_linked_run(["write:%s:when=1" % DELAY], "write", signal.SIGKILL,
                                        on_the_file=True)
        self.assertEqual(self.read("data.txt"), original)
        copies = [name for name in os.listdir(self.dir) if ".linesort-copy-" in name]
        self.assertEqual(len(copies), 1, os.listdir(self.dir))
        self.assertEqual(self.read(copies[0]), sorted_output(original))

    def test_an_interruption_while_room_is_written_waits_for_the_rewrite(self):
        # Where the file system cannot reserve room without writing, zeros
        # go past the file's end first; an interruption then must not leave
        # them there as a line of NULs.
        original = self.stop_linked_run(
            ["fallocate:error=EOPNOTSUPP", "pwrite64:%s:when=1" % DELAY], "pwrite64",
            signal.SIGTERM, on_the_file=True)
        self.assertEqual(self.read("data.txt"), sorted_output(original))
        self.assert_only("data.txt", "other.txt")

    def test_an_interruption_before_the_rewrite_takes_the_copy_with_it(self):
        original = self.stop_linked_run(["fsync:%s:when=1" % DELAY], "fsync", signal.SIGTERM)
        self.assertEqual(self.read("data.txt"), original)
        self.assert_only("data.txt", "other.txt")

    def test_a_file_bound_over_another_is_rewritten(self):
        # A bind-mounted file, as a container's /etc/hosts, cannot be
        # renamed over; it is rewritten in place, through its mount.
        if shutil.which("unshare") is None or os.geteuid() != 0:
            self.skip_because("needs root and unshare to bind a file in a mount namespace")
        self.write("source.txt", b"b\na\n")
        self.write("data.txt", b"")
        run = self.run_tool(wrapper=["unshare", "-m", "sh", "-c",
                                     'mount --bind source.txt data.txt && exec "$@"', "sh", BINARY,
                                     "-i", "data.txt", "-o", "data.txt"])
        self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
        self.assertEqual(self.read("source.txt"), b"a\r\nb\r\n")
        self.assert_only("data.txt", "source.txt")


class ChangeTest(InPlaceTest):
    """Another program changes the file, or the name, while the run holds a
    window open: the run fails and leaves that program's bytes in place."""

    def test_a_file_changed_while_it_is_read_is_left_alone(self):
        # The second read waits; the file grows meanwhile, or is overwritten
        # with as many other bytes and its modification time put back, as
        # copying tools that keep times do. Only the change time tells the
        # second apart.
        original = b"".join(b"%06d\n" % number for number in range(20000, 0, -1))
        other = original.replace(b"1", b"7")

        def grow(path):
            with open(path, "ab") as handle:
                handle.write(b"appended\n")
            return original + b"appended\n"

        def overwrite_keeping_time(path):
            before = os.stat(path)
            with open(path, "r+b") as handle:
                handle.write(other)
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
            self.assertEqual(os.stat(path).st_mtime_ns, before.st_mtime_ns)
            return other

        for change in (grow, overwrite_keeping_time):
            with self.subTest(change.__name__):
                path = self.write("data.txt", original)
                process, tracee = self.start_traced(
                    ["read:%s:when=2" % DELAY], "-i", path, "-o", path, only=path)
                self.wait_until_in(process, tracee, "read", path)
                expected = change(path)
                stdout, stderr = process.communicate(timeout=60)
                self.assertEqual((process.returncode, stderr), (1, b""))
                self.assertEqual(stdout, b"[ERR] read " + path.encode() + CHANGED)
                self.assertEqual(self.read("data.txt"), expected)
                self.assert_only("data.txt")

    def test_a_name_changed_after_the_read_keeps_what_took_it(self):
        # The owner of the directory swaps the file for a symbolic link to a
        # file the run's user may write or for a named pipe that no one
        # reads, or another program saves the file by renaming a new one
        # over it, at each moment between the read and the commit. None of
        # them is touched, and the run does not wait for the pipe's reader.
        original = b"b\na\n" * 100
        moments = [
            # The new file's room, its flush, and the link that names it
            # just before it takes the name.
            ("before the new file is written", False, "fallocate", 1, []),
            ("while the new file is flushed", False, "fsync", 1, []),
            ("right before the commit", False, "linkat", 1, []),
            # Where the file system cannot exchange two names, the check
            # comes right before a plain rename.
            ("right before a plain rename", False, "linkat", 1, ["renameat2:error=EINVAL"]),
            # The copy for a rewrite in place: its room and its flush; and
            # the open of the file to rewrite, after every check of its
            # state, where only the identity of what it opens can tell.
            ("before the copy is written", True, "fallocate", 1, []),
            ("while the copy is flushed", True, "fsync", 1, []),
            ("as the file is opened to be rewritten", True, "openat",
             self.calls_up_to(original, "openat", "O_WRONLY|O_NONBLOCK|O_NOFOLLOW", linked=True),
             []),
        ]

        def link_to_secret(path):
            os.remove(path)
            os.symlink(self.path("secret.txt"), path)
            return None

        def put_a_named_pipe(path):
            os.remove(path)
            os.mkfifo(path)
            return "pipe"

        def save_by_rename(path):
            with open(self.path("saved.tmp"), "wb") as handle:
                handle.write(b"saved\n")
            os.rename(self.path("saved.tmp"), path)
            return b"saved\n"

        # A writer of the file itself, or a new name for it, shows only in
        # the file's state; a rewrite in place cannot tell such a change
        # after its open, so these are for the replacement alone.
        def append_a_line(path):
            with open(path, "ab") as handle:
                handle.write(b"appended\n")
            return original + b"appended\n"

        def give_it_another_name(path):
            os.link(path, self.path("late.txt"))
            return original

        for moment, linked, call, nth, more in moments:
            changes = [link_to_secret, put_a_named_pipe, save_by_rename]
            if not linked:
                changes += [append_a_line, give_it_another_name]
            for change in changes:
                with self.subTest(moment, change=change.__name__):
                    for name in os.listdir(self.dir):
                        os.remove(self.path(name))
                    self.write("secret.txt", b"secret\n")
                    path = self.write("data.txt", original)
                    if linked:
                        os.link(path, self.path("other.txt"))
                    process, tracee = self.start_traced(
                        ["%s:%s:when=%d" % (call, DELAY, nth), *more], "-i", path, "-o", path)
                    self.wait_until_in(process, tracee, call,
                                       flags=REWRITE_OPEN_FLAGS if call == "openat" else None)
                    expected = change(path)
                    stdout, stderr = process.communicate(timeout=60)
                    self.assertEqual((process.returncode, stderr), (1, b""))
                    self.assertEqual(stdout, b"[ERR] read " + path.encode() + CHANGED)
                    self.assertEqual(self.read("secret.txt"), b"secret\n")
                    if expected is None:
                        self.assertEqual(os.readlink(path), self.path("secret.txt"))
                    elif expected == "pipe":
                        self.assertTrue(stat.S_ISFIFO(os.lstat(path).st_mode))
                    else:
                        self.assertEqual(self.read("data.txt"), expected)
                    names = ["data.txt", "secret.txt"] + (["other.txt"] if linked else []) + (
                        ["late.txt"] if change is give_it_another_name else [])
                    self.assert_only(*names)
                    if linked:
                        self.assertEqual(self.read("other.txt"), original)

    def test_a_removed_file_named_through_proc_is_refused(self):
        # /dev/fd/3 names the removed file, and its link's text the name it
        # had, " (deleted)" added: a file of that name is someone else's.
        path = self.write("data.txt", b"b\na\n")
        unrelated = self.write("data.txt (deleted)", b"keep\n")
        with open(path, "rb") as handle:
            os.remove(path)
            completed = subprocess.run(
                [BINARY, "-i", "/dev/fd/%d" % handle.fileno(), "-o", "/dev/fd/%d" % handle.fileno()],
                cwd=self.dir, pass_fds=(handle.fileno(),), capture_output=True, timeout=60)
        self.assertEqual((completed.returncode, completed.stderr), (1, b""))
        self.assertRegex(completed.stdout,
                         rb"\A\[ERR\] open /dev/fd/\d+: the file has no name any more\r\n\Z")
        self.assertEqual(self.read(os.path.basename(unrelated)), b"keep\n")
        self.assert_only("data.txt (deleted)")

    def test_devices_as_input_and_output_are_read_then_written(self):
        # Only a pipe as both ends is refused (the end-to-end tests show it):
        # a device read to its end and then written loses nothing.
        cases = [
            ("/dev/null", 0, b""),
            # It reads as zeros without end.
            ("/dev/full", 1, b"[ERR] read /dev/full: line 1 is longer than 65535 bytes\r\n"),
        ]
        for device, status, stdout in cases:
            with self.subTest(device):
                run = self.run_tool("-i", device, "-o", device, timeout=60)
                self.assertEqual((run.status, run.stdout, run.stderr), (status, stdout, b""))


class LimitTest(InPlaceTest):
    def test_a_path_beyond_path_max_is_sorted_in_place(self):
        # Twenty directories of 250 bytes: the file's absolute path is far
        # longer than PATH_MAX, the path the run is given is not.
        directory = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for _ in range(20):
                os.mkdir("d" * 250, dir_fd=directory)
                inner = os.open("d" * 250, os.O_RDONLY | os.O_DIRECTORY, dir_fd=directory)
                os.close(directory)
                directory = inner
            file = os.open("data.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=directory)
            os.write(file, b"b\na\n")
            os.close(file)
            for linked in (False, True):
                with self.subTest(rewritten_in_place=linked):
                    if linked:
                        os.link("data.txt", "other.txt", src_dir_fd=directory,
                                dst_dir_fd=directory)
                    completed = subprocess.run(
                        [BINARY, "-i", "data.txt", "-o", "./data.txt"], capture_output=True,
                        preexec_fn=lambda: os.fchdir(directory), pass_fds=(directory,),
                        timeout=60)
                    self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                                     (0, b"", b""))
                    file = os.open("data.txt", os.O_RDONLY, dir_fd=directory)
                    self.assertEqual(os.read(file, 100), b"a\r\nb\r\n")
                    os.close(file)
                    self.assertEqual(sorted(os.listdir(directory)),
                                     ["data.txt", "other.txt"] if linked else ["data.txt"])
        finally:
            os.close(directory)
            # Removed through descriptors, as no path reaches that deep.
            shutil.rmtree(self.path("d" * 250))

    def test_a_file_size_limit_below_the_output_refuses_before_the_first_byte(self):
        # The reservation is not bound by the limit, so it is checked first.
        original = b"".join(b"%05d\n" % number for number in range(2000, 0, -1))
        limit = len(original) + 100
        for linked in (False, True):
            with self.subTest(rewritten_in_place=linked):
                path = self.write("data.txt", original)
                if linked:
                    os.link(path, self.path("other.txt"))
                completed = subprocess.run(
                    [BINARY, "-i", path, "-o", path], capture_output=True, timeout=60,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
                self.assertEqual((completed.returncode, completed.stderr), (1, b""))
                self.assertEqual(completed.stdout, b"[ERR] open " + path.encode() + b": " +
                                 reason(errno.EFBIG) + b"\r\n")
                self.assertEqual(self.read("data.txt"), original)
                self.assert_only("data.txt", *(["other.txt"] if linked else []))
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))


if __name__ == "__main__":
    binary_test_case.main(sys.modules[__name__])
