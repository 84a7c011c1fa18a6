"""Fault injection: run the built linesort binary under real system faults.

A full device, a disk that fills up in the middle of the output, system
calls made to fail by strace, permissions that root has given up, and paths
of the wrong kind. Each test checks the exit status, both standard streams
and the bytes that the files hold afterwards.

    fault_injection_test.py --binary build/default/linesort

Linux only. The disk and permission tests need root's rights to make a
mount namespace and to drop capabilities; where the machine cannot do a
thing, the test is skipped and says why (under CI=true it fails instead).
"""

import errno
import itertools
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import binary_test_case
from binary_test_case import BinaryTestCase, Run, reason, sorted_output

BINARY = ""

STAMP = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
PAGE = 4096
DISK_SIZE = 64 * 1024


def sorted_lines(lines):
    return sorted_output(b"\n".join(lines))


def can_run(command):
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def limited_address_space(megabytes):
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))


def skip_unless_limits_work(test):
    # A sanitizer build reserves its shadow memory up front and cannot
    # start in a limited address space at all.
    probe = subprocess.run([BINARY], preexec_fn=limited_address_space(256), capture_output=True)
    if probe.returncode != 1:
        test.skipTest("the binary cannot start in a limited address space (a sanitizer build?)")


class FaultTest(BinaryTestCase):
    directory_prefix = "linesort-fault-"

    def run_tool(self, *arguments, wrapper=()):
        # LeakSanitizer cannot stop the world under a tracer; a sanitizer
        # build still checks every access there.
        environment = dict(os.environ, ASAN_OPTIONS="detect_leaks=0") if wrapper else None
        completed = subprocess.run([*wrapper, BINARY, *arguments], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=environment, timeout=120)
        return Run(completed)

    def assert_log_lines(self, stderr, message, count):
        """`count` log lines on standard error, each a time stamp, then
        `message`, nothing else."""
        lines = stderr.split(b"\n")
        self.assertEqual(lines.pop(), b"", stderr)
        self.assertEqual(len(lines), count, stderr)
        for line in lines:
            self.assertRegex(line, rb"\A" + STAMP + re.escape(message.rstrip(b"\n")) + rb"\Z")


class FullDeviceTest(FaultTest):
    def test_every_line_written_to_a_full_device_is_logged(self):
        # Empty and repeated lines are lines like any other: each one that
        # is lost gets its own log line.
        lines = [b"b", b"", b"a", b"b", b""]
        self.write("in.txt", b"\n".join(lines) + b"\n")
        run = self.run_tool("-i", "in.txt", "-o", "/dev/full")
        self.assertEqual((run.status, run.stdout), (1, b""))
        self.assert_log_lines(run.stderr, b"[ERR] write /dev/full: " + reason(errno.ENOSPC) + b"\r\n",
                              len(lines))


class SmallDiskTest(FaultTest):
    """A tmpfs of 64 KiB, mounted in a mount namespace of its own, with a
    filler that leaves an exact room."""

    @classmethod
    def setUpClass(cls):
        probe = tempfile.mkdtemp(prefix="linesort-probe-")
        try:
            cls.usable = shutil.which("unshare") is not None and shutil.which("fallocate") and can_run(
                ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=64k probe "$1"', "sh", probe])
        finally:
            os.rmdir(probe)

    def setUp(self):
        if not self.usable:
            self.skip_because("cannot mount a small tmpfs in a mount namespace (needs root, unshare "
                          "and fallocate)")
        super().setUp()

    def run_on_small_disk(self, room, files, make_arguments, tracer=(), size=DISK_SIZE):
        """Puts `files` (name to bytes) on a fresh small disk of `size`
        bytes, fills it so that `room` bytes are left, runs the tool with the arguments that
        `make_arguments(disk)` gives, behind the command prefix `tracer`
        (or `tracer(disk)`), and returns the run and the disk's files
        afterwards (the filler left out), and where the disk was."""
        base = tempfile.mkdtemp(dir=self.dir)
        disk, stage, after = (os.path.join(base, name) for name in ("disk", "stage", "after"))
        for folder in (disk, stage, after):
            os.mkdir(folder)
        used = 0
        for name, data in files.items():
            with open(os.path.join(stage, name), "wb") as handle:
                handle.write(data)
            used += -(-len(data) // PAGE) * PAGE
        filler = size - used - room
        self.assertGreaterEqual(filler, 0)
        self.assertEqual(room % PAGE, 0)
        # The mount lives only as long as the shell, so the shell copies
        # the results out before it ends. Status 125 means the set-up failed.
        script = r"""
            disk=$1 stage=$2 after=$3 filler=$4 size=$5; shift 5
            mount -t tmpfs -o size="$size" linesort-test "$disk" &&
            cp -pR "$stage"/. "$disk" &&
            { [ "$filler" -eq 0 ] || fallocate -l "$filler" "$disk/filler"; } || exit 125
            "$@"; status=$?
            rm -f "$disk/filler"
            cp -pR "$disk"/. "$after" || exit 125
            exit $status
        """
        if callable(tracer):
            tracer = tracer(disk)
        run = self.run_tool(*make_arguments(disk), wrapper=[
            "unshare", "-m", "sh", "-c", script, "sh", disk, stage, after, str(filler), str(size),
            *tracer])
        self.assertNotEqual(run.status, 125, run.stderr)
        result = {}
        for name in os.listdir(after):
            with open(os.path.join(after, name), "rb") as handle:
                result[name] = handle.read()
        return run, result, disk

    def test_disk_full_in_the_middle_of_the_output(self):
        # Lines of 100 bytes with CR LF against a room of 4096 bytes: 40
        # lines fit, the 41st is cut by a short write and then fails, and
        # so do the 19 after it.
        lines = [b"%02d " % number + bytes([ord("a") + number % 26]) * 95 for number in range(60)]
        self.write("in.txt", b"\n".join(reversed(lines)) + b"\n")
        expected = sorted_lines(lines)
        room = PAGE
        run, files, disk = self.run_on_small_disk(
            room, {}, lambda disk: ["-i", self.path("in.txt"), "-o", os.path.join(disk, "out.txt")])
        self.assertEqual((run.status, run.stdout), (1, b""))
        out_path = os.path.join(disk, "out.txt").encode()
        self.assert_log_lines(run.stderr, b"[ERR] write " + out_path + b": " +
                              reason(errno.ENOSPC) + b"\r\n", 20)
        self.assertEqual(files["out.txt"], expected[:room])
        self.assertNotEqual(room % 100, 0, "the room must end inside a line")


    def test_same_file_needs_room_for_the_sorted_copy(self):
        # 4096 bytes with LF line ends fill one page; with CR LF they need a
        # second. The output path is spelled differently from the input
        # path: the file is the same all the same. A new file takes its
        # place, so its two pages must fit beside the old page; with a
        # second hard link the file is rewritten in place from a copy beside
        # it, so the copy's two pages and the growth must fit there. Where the file system cannot reserve room (made
        # so by strace), zeros are written instead, with the same outcome.
        lines = [b"%03d" % number + b"x" * 60 for number in range(64)]
        original = b"\n".join(reversed(lines)) + b"\n"
        self.assertEqual(len(original), PAGE)

        def arguments(disk):
            return ["-i", os.path.join(disk, "same.txt"), "-o", os.path.join(disk, ".", "same.txt")]

        cases = [(room, reservation, False) for room in (0, PAGE, 2 * PAGE)
                 for reservation in ("fallocate", "written")]
        cases += [(room, reservation, True) for room in (0, 2 * PAGE, 3 * PAGE)
                  for reservation in ("fallocate", "written")]
        for room, reservation, linked in cases:
            with self.subTest(room=room, reservation=reservation, linked=linked):
                def tracer(disk, linked=linked, reservation=reservation):
                    prefix = ()
                    if linked:
                        prefix = ("sh", "-c", 'ln "$1/same.txt" "$1/same.link" && shift && exec "$@"',
                                  "sh", disk)
                    if reservation == "written":
                        prefix += ("strace", "-f", "-o", os.devnull, "-e",
                                   "inject=fallocate:error=EOPNOTSUPP")
                    return prefix

                if reservation == "written" and shutil.which("strace") is None:
                    self.skip_because("strace is not installed")
                room_left = room - (2 * PAGE if not linked else 3 * PAGE)
                run, files, disk = self.run_on_small_disk(room, {"same.txt": original}, arguments,
                                                          tracer)
                self.assertEqual(run.stderr, b"")
                names = {"same.txt", "same.link"} if linked else {"same.txt"}
                self.assertEqual(set(files), names)
                if room_left < 0:
                    out_path = os.path.join(disk, ".", "same.txt").encode()
                    # Without room for the copy nothing is made; with it, the
                    # growth of the file itself fails before its first byte.
                    beside = (b"; no room beside it for the copy that a rewrite needs"
                              if linked and room < 2 * PAGE else b"")
                    self.assertEqual((run.status, run.stdout), (1, b"[ERR] open " + out_path +
                                                                b": " + reason(errno.ENOSPC) +
                                                                beside + b"\r\n"))
                    self.assertEqual(files["same.txt"], original)
                else:
                    self.assertEqual((run.status, run.stdout), (0, b""))
                    for name in names:
                        self.assertEqual(files[name], sorted_lines(lines))


    def test_same_file_that_fails_to_be_written_keeps_its_bytes(self):
        # strace makes the reservation succeed without reserving anything,
        # so the disk fills up while the new file is written: the run stops
        # at once and the old file stays as it was.
        if shutil.which("strace") is None:
            self.skip_because("strace is not installed")
        lines = [b"%03d" % number + b"x" * 60 for number in range(64)]
        original = b"\n".join(reversed(lines)) + b"\n"
        run, files, disk = self.run_on_small_disk(
            PAGE, {"same.txt": original},
            lambda disk: ["-i", os.path.join(disk, "same.txt"), "-o", os.path.join(disk, "same.txt")],
            ("strace", "-f", "-o", os.devnull, "-e", "inject=fallocate:retval=0"))
        self.assertEqual((run.status, run.stdout), (1, b""))
        self.assert_log_lines(run.stderr, b"[ERR] write " + os.path.join(disk, "same.txt").encode() +
                              b": " + reason(errno.ENOSPC) + b"\r\n", 1)
        self.assertEqual(files, {"same.txt": original})

    def test_scratch_runs_that_find_the_disk_full_go_on_in_the_temporary_directory(self):
        # Under a small address-space limit the input does not fit in
        # memory, so sorted runs go to scratch files beside the output. An
        # old output leaves them too little room there: they go on in the
        # system's temporary directory, those written already moved along,
        # and the new output takes the room of the old one. Where that
        # directory is full too (a small tmpfs over /tmp in a mount
        # namespace of the run's own, entered with the input as standard
        # input and the disk as the working directory), the run ends before
        # the output: one that exists is left as it was, one that does not
        # is not made, and nothing else is left on the disk.
        if shutil.which("prlimit") is None:
            self.skip_because("prlimit is not installed")
        skip_unless_limits_work(self)
        lines = [b"%016x" % (number * 0x9E3779B97F4A7C15 % 2**64) + b"y" * 44
                 for number in range(128 * 1024)]
        source = self.write("in.txt", b"\n".join(lines) + b"\n")
        limit = ("prlimit", "--as=%d" % (24 << 20), "--")
        # The first run fits in the room, the second does not; the new
        # output fits only once the runs have left.
        old = b"old\n" * (6 << 18)
        run, files, disk = self.run_on_small_disk(
            7 << 19, {"out.txt": old},
            lambda disk: ["-i", source, "-o", os.path.join(disk, "out.txt")], limit, size=19 << 19)
        self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
        self.assertEqual(files, {"out.txt": sorted_lines(lines)})

        full_tmp = ("unshare", "-m", "sh", "-c",
                    'cd "$1" && exec <"$2" && mount -t tmpfs -o size=64k linesort-tmp /tmp && '
                    'shift 2 && exec "$@"', "sh")
        for existing in ({}, {"out.txt": b"keep"}):
            with self.subTest(existing=sorted(existing)):
                run, files, disk = self.run_on_small_disk(
                    4 * PAGE, existing, lambda disk: ["-i", "/dev/stdin", "-o", "out.txt"],
                    lambda disk: full_tmp + (disk, source) + limit)
                self.assertEqual((run.status, run.stderr), (1, b""))
                self.assertEqual(run.stdout, b"[ERR] write temporary file in /tmp: " +
                                 reason(errno.ENOSPC) + b"\r\n")
                self.assertEqual(files, existing)


class StraceTest(FaultTest):
    """System calls on one path made to fail by strace's fault injection."""

    def setUp(self):
        if shutil.which("strace") is None:
            self.skip_because("strace is not installed")
        super().setUp()

    def traced(self, path, injection):
        return ["strace", "-f", "-o", self.path("strace.log"), "-P", path, "-e", "inject=" + injection]

    def test_read_failure_leaves_the_output_alone(self):
        # The first read fills the 65,536-byte buffer and ends inside a
        # line; failing the second one stops the reading in the middle of
        # the input. With a small input the second read would have been the
        # end of the file, so the failure comes after complete lines.
        big = b"".join(b"%06d\n" % number for number in range(20000))
        small = b"b\na\n"
        for name, data in (("mid-input", big), ("after complete lines", small)):
            for same_file in (False, True):
                with self.subTest(name, same_file=same_file):
                    source = self.write("in.txt", data)
                    target = source if same_file else self.write("out.txt", b"keep")
                    run = self.run_tool("-i", source, "-o", target,
                                        wrapper=self.traced(source, "read:error=EIO:when=2"))
                    self.assertEqual(run.status, 1)
                    self.assertEqual(run.stdout, b"[ERR] read " + source.encode() + b": " +
                                     reason(errno.EIO) + b"\r\n")
                    self.assertEqual(run.stderr, b"")
                    self.assertEqual(self.read("in.txt"), data)
                    if not same_file:
                        self.assertEqual(self.read("out.txt"), b"keep")

    def test_failed_rewrite_in_place_stops_at_once_and_keeps_the_copy(self):
        # A second hard link makes the file rewritten in place, from a copy
        # of the sorted lines beside it; its writes go out 1 MiB at a time.
        # The first failure stops the run with one message that names the
        # copy, and nothing is cut: the file keeps what it holds then.
        lines = [b"%07d" % number + b"x" * 56 for number in range(24_000, 0, -1)]
        original = b"\n".join(lines) + b"\n"
        expected = sorted_lines(lines)
        self.assertGreater(len(expected), 1 << 20)
        for failing, holds in ((1, original), (2, expected[:1 << 20] + original[1 << 20:])):
            with self.subTest(failing_write=failing):
                same = self.write("same.txt", original)
                os.link(same, self.path("other.txt"))
                run = self.run_tool("-i", same, "-o", same, wrapper=self.traced(
                    same, "write:error=EIO:when=%d" % failing))
                self.assertEqual((run.status, run.stdout), (1, b""))
                copies = [name for name in os.listdir(self.dir) if ".linesort-copy-" in name]
                self.assertEqual(len(copies), 1, os.listdir(self.dir))
                self.assertRegex(copies[0], r"\A\.same\.txt\.linesort-copy-[0-9a-f]{8}\Z")
                self.assert_log_lines(run.stderr, b"[ERR] write " + same.encode() + b": " +
                                      reason(errno.EIO) + b"; the sorted lines are kept in " +
                                      self.path(copies[0]).encode() + b"\r\n", 1)
                self.assertEqual(self.read("same.txt"), holds)
                self.assertEqual(self.read("other.txt"), holds)
                self.assertEqual(self.read(copies[0]), expected)
                for name in ("same.txt", "other.txt", copies[0], "strace.log"):
                    os.remove(self.path(name))

    def test_a_copy_whose_status_cannot_be_had_is_not_left_behind(self):
        # The copy's removal goes by the identity it had when it was made:
        # where that cannot be had, the copy goes at once and the run says
        # why, the file untouched. The status call that fails is found by a
        # first run, as the copy's descriptor and the calls before it are
        # the same from run to run.
        lines = [b"%04d" % number for number in range(300, 0, -1)]
        original = b"\n".join(lines) + b"\n"
        same = self.write("same.txt", original)
        os.link(same, self.path("other.txt"))
        log = self.path("strace.log")
        seen = self.run_tool("-i", same, "-o", same, wrapper=[
            "strace", "-o", log, "-e", "trace=openat,newfstatat,fstat"])
        self.assertEqual(seen.status, 0)
        with open(log) as handle:
            calls = handle.read().splitlines()
        os.remove(log)
        made = next(index for index, call in enumerate(calls)
                    if re.search(r'"\.same\.txt\.linesort-copy-[0-9a-f]{8}", O_RDWR', call))
        fd = re.search(r"= (\d+)$", calls[made]).group(1)
        status = re.compile(r"^(?:newfstatat|fstat)\(")
        own = next(index for index in range(made + 1, len(calls))
                   if re.match(r"(?:newfstatat|fstat)\(" + fd + r",", calls[index]))
        when = sum(1 for call in calls[:own + 1] if status.match(call))
        call = "newfstatat" if calls[own].startswith("newfstatat") else "fstat"
        self.write("same.txt", original)
        run = self.run_tool("-i", same, "-o", same, wrapper=[
            "strace", "-o", os.devnull, "-e", "trace=openat,newfstatat,fstat",
            "-e", "inject=%s:error=EIO:when=%d" % (call, when)])
        self.assertEqual((run.status, run.stderr), (1, b""))
        self.assertEqual(run.stdout, b"[ERR] open " + same.encode() + b": " + reason(errno.EIO) +
                         b"; no room beside it for the copy that a rewrite needs\r\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["other.txt", "same.txt"])
        self.assertEqual(self.read("same.txt"), original)

    def test_failed_sync_or_close_of_the_output_is_reported(self):
        # The input has been read whole by the time it is closed, so its
        # close cannot lose anything.
        source = self.write("in.txt", b"b\na\n")
        target = self.path("out.txt")
        cases = [
            ("output sync", target, "fsync,fdatasync", 1, b"[ERR] sync " + target.encode()),
            ("output close", target, "close", 1, b"[ERR] close " + target.encode()),
            ("input close", source, "close", 0, b""),
        ]
        for name, path, calls, status, message in cases:
            with self.subTest(name):
                run = self.run_tool("-i", source, "-o", target,
                                    wrapper=self.traced(path, calls + ":error=EIO"))
                self.assertEqual((run.status, run.stderr), (status, b""))
                self.assertEqual(run.stdout,
                                 message + b": " + reason(errno.EIO) + b"\r\n" if message else b"")
                self.assertEqual(self.read("out.txt"), b"a\r\nb\r\n")

    def test_messages_never_land_in_the_output_when_standard_streams_are_closed(self):
        # With its standard streams closed, the process must not hand their
        # descriptors to the files, or the log and sync lines would be
        # written into the output.
        source = self.write("in.txt", b"c\nb\na\n")
        target = self.path("out.txt")
        cases = [
            # The output would get descriptor 2, where the log lines go.
            ("write:error=EIO:when=1", ">&- 2>&-", b"b\r\nc\r\n"),
            # The output would get descriptor 1, where the sync message goes.
            ("fsync,fdatasync:error=EIO", "<&- >&-", b"a\r\nb\r\nc\r\n"),
        ]
        for injection, closing, expected in cases:
            with self.subTest(injection):
                completed = subprocess.run(
                    ["sh", "-c", 'exec "$@" ' + closing, "sh",
                     *self.traced(target, injection), BINARY, "-i", source, "-o", target],
                    cwd=self.dir, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"), timeout=120)
                self.assertEqual(completed.returncode, 1)
                self.assertEqual(self.read("out.txt"), expected)

    def test_failed_open(self):
        source = self.write("in.txt", b"b\na\n")
        target = self.path("out.txt")
        cases = [
            ("input", source, errno.EACCES),
            ("output", target, errno.EROFS),
        ]
        for name, path, code in cases:
            with self.subTest(name):
                if os.path.exists(target):
                    os.remove(target)
                run = self.run_tool("-i", source, "-o", target, wrapper=self.traced(
                    path, "openat:error=" + errno.errorcode[code]))
                self.assertEqual((run.status, run.stderr), (1, b""))
                self.assertEqual(run.stdout,
                                 b"[ERR] open " + path.encode() + b": " + reason(code) + b"\r\n")
                self.assertFalse(os.path.exists(target))


class PermissionTest(FaultTest):
    """Real EACCES as root: the tool runs without the capabilities that let
    root pass over file permissions."""

    WRAPPER = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]

    @classmethod
    def setUpClass(cls):
        # Usable only if a file of mode 000 really becomes unreadable.
        probe = tempfile.NamedTemporaryFile(prefix="linesort-probe-")
        os.chmod(probe.name, 0)
        with probe:
            cls.usable = (shutil.which("setpriv") is not None and os.geteuid() == 0 and
                          can_run(cls.WRAPPER + ["true"]) and
                          not can_run(cls.WRAPPER + ["cat", probe.name]))

    def setUp(self):
        if not self.usable:
            self.skip_because("cannot drop root's permission override (needs root and setpriv)")
        super().setUp()

    def test_no_access(self):
        self.write("in.txt", b"b\na\n")
        self.write("secret.txt", b"b\na\n", mode=0)
        self.write("readonly.txt", b"keep", mode=0o444)
        os.mkdir(self.path("sealed"), 0o555)
        cases = [
            ("unreadable input", "secret.txt", "out.txt", "secret.txt"),
            ("read-only output", "in.txt", "readonly.txt", "readonly.txt"),
            # A new file could take its name, but it is not the user's to change.
            ("read-only file sorted into itself", "readonly.txt", "readonly.txt", "readonly.txt"),
            ("output in a read-only directory", "in.txt", "sealed/out.txt", "sealed/out.txt"),
        ]
        for name, source, target, failing in cases:
            with self.subTest(name):
                run = self.run_tool("-i", source, "-o", target, wrapper=self.WRAPPER)
                self.assertEqual((run.status, run.stderr), (1, b""))
                self.assertEqual(run.stdout, b"[ERR] open " + failing.encode() + b": " +
                                 reason(errno.EACCES) + b"\r\n")
                self.assertFalse(os.path.exists(self.path("out.txt")))
                self.assertFalse(os.path.exists(self.path("sealed/out.txt")))
                self.assertEqual(self.read("readonly.txt"), b"keep")


class MemoryTest(FaultTest):
    """Address space limits from too small to enough: above a few MiB the
    lines that do not fit go to disk in sorted runs, so every run sorts."""

    limited = staticmethod(limited_address_space)

    def setUp(self):
        skip_unless_limits_work(self)
        super().setUp()

    def scratch_names(self):
        """Whatever looks like a scratch file of ours in the system's
        temporary directory. The cluster program's tests, which may run
        meanwhile, put their scratch directories there too."""
        return {name for name in os.listdir(tempfile.gettempdir())
                if name.startswith(".linesort") and not name.startswith(".linesort-cluster-")}

    def test_files_larger_than_memory_sort_to_the_same_bytes(self):
        # 16 MB of lines, and as many 16-byte entries: at 8 MiB only a small
        # part fits at once, and merges take several passes.
        lines = [b"%016x" % (number * 0x9E3779B97F4A7C15 % 2**64) + b"y" * 44
                 for number in range(256 * 1024)]
        source = self.write("in.txt", b"\n".join(lines) + b"\n")
        expected = sorted_lines(lines)
        before = self.scratch_names()
        outcomes = {}
        for megabytes in range(4, 40, 2):
            with self.subTest(megabytes=megabytes):
                completed = subprocess.run([BINARY, "-i", source, "-o", self.path("out.txt")],
                                           preexec_fn=self.limited(megabytes),
                                           capture_output=True, timeout=120)
                outcomes[megabytes] = completed.returncode
                # Too little to load the program at all.
                if completed.returncode == 127:
                    continue
                self.assertEqual(completed.stderr, b"")
                if completed.returncode == 0:
                    self.assertEqual(completed.stdout, b"")
                    self.assertEqual(self.read("out.txt"), expected)
                    os.remove(self.path("out.txt"))
                else:
                    # Even the runs on disk need a few MiB.
                    self.assertLess(megabytes, 8)
                    self.assertEqual((completed.returncode, completed.stdout),
                                     (1, b"[ERR] read " + source.encode() + b": out of memory\r\n"))
                    self.assertFalse(os.path.exists(self.path("out.txt")))
                self.assertEqual(sorted(os.listdir(self.dir)), ["in.txt"])
        self.assertEqual(self.scratch_names(), before)
        self.assertIn(0, outcomes.values())
        self.assertIn(1, outcomes.values(), "the limits must reach down to too small")

    def test_a_line_comes_before_its_extensions_from_other_runs(self):
        # Shuffled, a line and its longer forms land in different runs, and
        # only the merge puts them in order.
        keys = [b"key%09d" % number for number in range(200_000)]
        lines = keys + [key + b"-longer" for key in keys] + [b"", b"key", b""]
        random.Random(24).shuffle(lines)
        source = self.write("in.txt", b"\n".join(lines) + b"\n")
        completed = subprocess.run([BINARY, "-i", source, "-o", self.path("out.txt")],
                                   preexec_fn=self.limited(20), capture_output=True, timeout=120)
        self.assertEqual((completed.returncode, completed.stdout, completed.stderr), (0, b"", b""))
        self.assertEqual(self.read("out.txt"), sorted_lines(lines))

    def test_a_directory_that_can_take_no_new_file_sends_the_runs_elsewhere(self):
        # A file system without a free inode or with its quota used up
        # refuses new files however much room it has: the runs go to the
        # system's temporary directory, as for a directory closed to them.
        if shutil.which("strace") is None:
            self.skip_because("strace is not installed")
        lines = [b"%016x" % (number * 0x9E3779B97F4A7C15 % 2**64) + b"y" * 44
                 for number in range(256 * 1024)]
        source = self.write("in.txt", b"\n".join(lines) + b"\n")
        os.mkdir(self.path("out"))
        target = os.path.join(self.path("out"), "out.txt")
        for code in ("ENOSPC", "EDQUOT"):
            with self.subTest(code):
                completed = subprocess.run(
                    ["strace", "-f", "-o", os.devnull, "-P", self.path("out"),
                     "-e", f"inject=openat:error={code}", BINARY, "-i", source, "-o", target],
                    preexec_fn=self.limited(24), capture_output=True, timeout=120,
                    env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
                self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                                 (0, b"", b""))
                self.assertEqual(self.read(target), sorted_lines(lines))

    def test_runs_and_output_go_out_in_large_writes_however_little_memory_is_left(self):
        # One write per line would cost a system call for every 61 bytes.
        if shutil.which("strace") is None or shutil.which("prlimit") is None:
            self.skip_because("strace or prlimit is not installed")
        lines = [b"%016x" % (number * 0x9E3779B97F4A7C15 % 2**64) + b"y" * 44
                 for number in range(256 * 1024)]
        source = self.write("in.txt", b"\n".join(lines) + b"\n")
        log = self.path("writes.log")
        for megabytes in (10, 12):
            with self.subTest(megabytes=megabytes):
                completed = subprocess.run(
                    ["strace", "-f", "-qq", "-e", "trace=write,pwrite64", "-o", log,
                     "prlimit", "--as=%d" % (megabytes << 20),
                     BINARY, "-i", source, "-o", self.path("out.txt")],
                    capture_output=True, timeout=120)
                self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                                 (0, b"", b""))
                self.assertEqual(self.read("out.txt"), sorted_lines(lines))
                with open(log, encoding="latin-1") as calls:
                    sizes = [int(found.group(1)) for found in
                             (re.search(r"= (\d+)$", call.rstrip()) for call in calls) if found]
                self.assertGreater(len(sizes), 0)
                self.assertGreaterEqual(sum(sizes) // len(sizes), 64 * 1024,
                                        "%d writes of %d bytes" % (len(sizes), sum(sizes)))

    def test_a_file_larger_than_memory_sorted_into_itself_is_replaced_whole(self):
        lines = [b"%016x" % (number * 0x9E3779B97F4A7C15 % 2**64) + b"y" * 44
                 for number in range(256 * 1024)]
        source = self.write("in.txt", b"\n".join(lines) + b"\n")
        before = os.stat(source).st_ino
        completed = subprocess.run([BINARY, "-i", source, "-o", source],
                                   preexec_fn=self.limited(16), capture_output=True, timeout=120)
        self.assertEqual((completed.returncode, completed.stdout, completed.stderr), (0, b"", b""))
        self.assertEqual(self.read("in.txt"), sorted_lines(lines))
        # A new file took the name: the merge wrote into the replacement.
        self.assertNotEqual(os.stat(source).st_ino, before)
        self.assertEqual(os.listdir(self.dir), ["in.txt"])

    def memory_group(self, limit):
        """A new memory control group limited to `limit` bytes, version 1
        or 2, removed after the test; skips where none can be made."""
        candidates = [("/sys/fs/cgroup/memory", "memory.limit_in_bytes"),
                      ("/sys/fs/cgroup", "memory.max"),
                      ("/sys/fs/cgroup/unified", "memory.max")]
        for root, limit_file in candidates:
            group = os.path.join(root, "linesort-test-%d" % os.getpid())
            try:
                os.mkdir(group)
            except OSError:
                continue
            self.addCleanup(os.rmdir, group)
            # "r+" makes no file: only a real group has the limit's.
            try:
                with open(os.path.join(group, limit_file), "r+") as handle:
                    handle.write(str(limit))
            except OSError:
                continue
            return group
        self.skipTest("no memory control group can be made here (needs root)")

    def test_a_memory_group_limit_is_kept(self):
        # The kernel lets the process map more than its group may hold and
        # then kills it with no message: the budget must come from the
        # group's figures, which the run reads itself.
        group = self.memory_group(32 << 20)
        lines = [b"%016x" % (number * 0x9E3779B97F4A7C15 % 2**64) + b"z" * 8
                 for number in range(1_600_000)]
        source = self.write("in.txt", b"\n".join(lines) + b"\n")

        def join_group():
            with open(os.path.join(group, "cgroup.procs"), "w") as handle:
                handle.write(str(os.getpid()))

        completed = subprocess.run([BINARY, "-i", source, "-o", self.path("out.txt")],
                                   preexec_fn=join_group, capture_output=True, timeout=120)
        self.assertEqual((completed.returncode, completed.stdout, completed.stderr), (0, b"", b""))
        self.assertEqual(self.read("out.txt"), sorted_lines(lines))

    def test_a_killed_run_leaves_no_scratch_files(self):
        # The scratch files go beside the output, or, for a device, into
        # the system's temporary directory.
        # The kill comes with the first read-back of a run, in the merge,
        # when every run is on disk: strace sends it, so the instant does
        # not depend on how fast the machine is.
        if shutil.which("strace") is None:
            self.skip_because("strace is not installed")
        lines = [b"%016x" % (number * 0x9E3779B97F4A7C15 % 2**64) for number in range(2**20)]
        source = self.write("in.txt", b"\n".join(lines) + b"\n")
        before = self.scratch_names()
        for output in (self.path("out.txt"), os.devnull):
            with self.subTest(output=output):
                process = subprocess.Popen(
                    ["strace", "-f", "-o", os.devnull, "-e", "inject=pread64:signal=SIGKILL:when=1",
                     BINARY, "-i", source, "-o", output],
                    preexec_fn=self.limited(12), stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
                self.assertEqual(process.wait(timeout=60), -signal.SIGKILL)
                # The output may have begun, in the final merge.
                self.assertLessEqual(set(os.listdir(self.dir)), {"in.txt", "out.txt"})
                self.assertEqual(self.scratch_names(), before)


class FileSizeLimitTest(FaultTest):
    def test_a_file_size_limit_is_a_failed_write(self):
        # Lines of 100 bytes with CR LF against a limit of 4096 bytes: 40
        # lines fit, the 41st is cut there and fails, and so do the 19
        # after it. The process is not ended by the limit's signal.
        lines = [b"%02d " % number + bytes([ord("a") + number % 26]) * 95 for number in range(60)]
        source = self.write("in.txt", b"\n".join(reversed(lines)) + b"\n")
        target = self.path("out.txt")
        completed = subprocess.run(
            [BINARY, "-i", source, "-o", target], capture_output=True, timeout=60,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (PAGE, PAGE)))
        self.assertEqual((completed.returncode, completed.stdout), (1, b""))
        self.assert_log_lines(completed.stderr, b"[ERR] write " + target.encode() + b": " +
                              reason(errno.EFBIG) + b"\r\n", 20)
        self.assertEqual(self.read("out.txt"), sorted_lines(lines)[:PAGE])


class PathKindTest(FaultTest):
    def test_is_a_directory_only_for_a_path_that_names_one(self):
        self.write("in.txt", b"a\n")
        os.mkdir(self.path("folder"))
        cases = [
            ("folder/", b"is a directory"),
            ("missing/", reason(errno.EISDIR)),
            ("in.txt/", reason(errno.EISDIR)),
        ]
        for target, why in cases:
            with self.subTest(target):
                run = self.run_tool("-i", "in.txt", "-o", target)
                self.assertEqual((run.status, run.stderr), (1, b""))
                self.assertEqual(run.stdout, b"[ERR] open " + target.encode() + b": " + why + b"\r\n")

    def test_output_path_through_a_regular_file(self):
        self.write("in.txt", b"a\n")
        self.write("file", b"keep")
        run = self.run_tool("-i", "in.txt", "-o", "file/out.txt")
        self.assertEqual((run.status, run.stderr), (1, b""))
        self.assertEqual(run.stdout, b"[ERR] open file/out.txt: " + reason(errno.ENOTDIR) + b"\r\n")
        self.assertEqual(self.read("file"), b"keep")


if __name__ == "__main__":
    binary_test_case.main(sys.modules[__name__])
