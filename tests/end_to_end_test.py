"""End-to-end tests: run the built linesort binary as a user would.

Every test works in a fresh temporary directory and checks the exit status,
standard output, standard error and the output file's bytes. Fixtures are
built in code, so no checkout can rewrite their line ends.

    end_to_end_test.py --binary build/default/linesort [--runner "wine"]

With a runner (an emulator such as Wine for the Windows build), tests that
need a Linux device are skipped, and reasons that come from the operating
system are checked by form rather than by wording.
"""

import errno
import fcntl
import hashlib
import os
import random
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import binary_test_case
from binary_test_case import BinaryTestCase, Run, reason, sorted_output
from in_place_attack_test import WAITING, WINDOWS_REWRITE_CASE

BINARY = ""
RUNNER: list = []

# A time zone far from UTC and off the full hour, so local time is really
# exercised; a POSIX TZ string needs no time-zone database.
TEST_TZ = "LST-5:45"

USAGE_BODY = (
    b"  -i string\n"
    b"    \tInput File\n"
    b"  -o string\n"
    b"    \tOutput File\n"
    b"  -t\tTrim all leading and trailing spaces\n"
)

STAMP = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def emulated():
    return bool(RUNNER)


class EndToEndTest(BinaryTestCase):
    directory_prefix = "linesort-e2e-"

    def run_tool(self, *arguments, stdout=subprocess.PIPE):
        environment = dict(os.environ, TZ=TEST_TZ)
        completed = subprocess.run(
            RUNNER + [BINARY, *arguments],
            cwd=self.dir,
            stdin=subprocess.DEVNULL,
            stdout=stdout,
            stderr=subprocess.PIPE,
            env=environment,
            timeout=120,
        )
        return Run(completed)

    def start_tool(self, *arguments):
        return subprocess.Popen(RUNNER + [BINARY, *arguments], cwd=self.dir,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=dict(os.environ, TZ=TEST_TZ))

    def assert_only(self, *names):
        """Nothing but `names` is left in the test's directory."""
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))

    def assert_reason_message(self, actual, prefix, native_reason):
        """`prefix` then the system's reason then CR LF; the exact reason
        where the platform's wording is known."""
        if emulated():
            self.assertRegex(actual, re.escape(prefix) + rb"[^\r\n]+\r\n\Z")
        else:
            self.assertEqual(actual, prefix + native_reason + b"\r\n")


class SortingTest(EndToEndTest):
    def test_sorts_by_bytes_with_crlf_line_ends(self):
        self.write("in.txt", b"pear\nB\r\napple pie\napple\n\napplepie\n10\n9\n\xc3\xa9\napple\na")
        self.write("out.txt", b"old bytes that are longer than the new content" * 10)
        run = self.run_tool("-i", "in.txt", "-o", "out.txt")
        self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
        self.assertEqual(
            self.read("out.txt"),
            b"\r\n10\r\n9\r\nB\r\na\r\napple\r\napple\r\napple pie\r\napplepie\r\npear\r\n"
            b"\xc3\xa9\r\n",
        )

    def test_bytes_pass_through_unchanged(self):
        # Of a line that is only CR LF, and of a final line that is only CR,
        # nothing is left but an empty line.
        self.write("in.txt", b"\xff\xfe\x00x\n\r\n\x00\n\xef\xbb\xbfbom\r\r\nz\r\n\r")
        run = self.run_tool("-i", "in.txt", "-o", "out.txt")
        self.assertEqual(run.status, 0)
        self.assertEqual(self.read("out.txt"),
                         b"\r\n\r\n\x00\r\nz\r\n\xef\xbb\xbfbom\r\r\n\xff\xfe\x00x\r\n")

    def test_empty_input_gives_empty_output(self):
        self.write("in.txt", b"")
        run = self.run_tool("-i", "in.txt", "-o", "out.txt")
        self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
        self.assertEqual(self.read("out.txt"), b"")

    def test_input_and_output_may_be_the_same_file(self):
        self.write("same.txt", b"b\r\nc\na\n")
        run = self.run_tool("-i", "same.txt", "-o", "same.txt")
        self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
        self.assertEqual(self.read("same.txt"), b"a\r\nb\r\nc\r\n")
        self.assert_only("same.txt")

    def test_bundled_example(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "names.txt")
        with open(example, "rb") as handle:
            self.write("names.txt", handle.read())
        run = self.run_tool("-i", "names.txt", "-o", "sorted.txt")
        self.assertEqual(run.status, 0)
        self.assertEqual(self.read("sorted.txt"), b"  pear\r\nApple\r\napple \r\n")

    def test_new_output_gets_mode_0666_less_the_umask(self):
        if emulated() or os.name != "posix":
            self.skipTest("POSIX file modes: not set by an emulated program")
        self.write("in.txt", b"a\n")
        old = os.umask(0o022)
        try:
            run = self.run_tool("-i", "in.txt", "-o", "out.txt")
        finally:
            os.umask(old)
        self.assertEqual(run.status, 0)
        self.assertEqual(os.stat(self.path("out.txt")).st_mode & 0o777, 0o644)


class TrimTest(EndToEndTest):
    def test_trimming_on_and_off(self):
        # input, output with -t, output without it
        cases = [
            (b"  b\na\n", b"a\r\nb\r\n", b"  b\r\na\r\n"),
            (
                b"x\n \t\n\xc2\xa0\xe3\x80\x80\n\n y \r\n",
                b"\r\n\r\n\r\nx\r\ny\r\n",
                b"\r\n \t\r\n y \r\nx\r\n\xc2\xa0\xe3\x80\x80\r\n",
            ),
            (
                b" \xa0 a \n  \xff  \n\tone   two  \n",
                b"one   two\r\n\xa0 a\r\n\xff\r\n",
                b"\tone   two  \r\n  \xff  \r\n \xa0 a \r\n",
            ),
        ]
        for contents, trimmed, untrimmed in cases:
            for switch, expected in ((["-t"], trimmed), ([], untrimmed)):
                with self.subTest(contents=contents, switch=switch):
                    self.write("in.txt", contents)
                    run = self.run_tool("-i", "in.txt", "-o", "out.txt", *switch)
                    self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
                    self.assertEqual(self.read("out.txt"), expected)

    def test_bundled_example_trimmed(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "names.txt")
        with open(example, "rb") as handle:
            self.write("names.txt", handle.read())
        run = self.run_tool("-i", "names.txt", "-o", "sorted.txt", "-t")
        self.assertEqual(run.status, 0)
        self.assertEqual(self.read("sorted.txt"), b"Apple\r\napple\r\npear\r\n")


class FailureTest(EndToEndTest):
    def test_missing_paths_touch_no_file(self):
        self.write("in.txt", b"a\n")
        for arguments in ([], ["-i", "in.txt"], ["-o", "out.txt"], ["-i", "", "-o", "out.txt"]):
            with self.subTest(arguments=arguments):
                run = self.run_tool(*arguments)
                self.assertEqual(run.status, 1)
                self.assertEqual(run.stdout, b"[ERR] Invalid Input/Output, Check Arguments !\r\n")
                self.assertEqual(run.stderr, b"")
                self.assertFalse(os.path.exists(self.path("out.txt")))

    def test_missing_input_leaves_the_output_alone(self):
        self.write("out.txt", b"keep")
        run = self.run_tool("-i", "missing.txt", "-o", "out.txt")
        self.assertEqual(run.status, 1)
        self.assert_reason_message(run.stdout, b"[ERR] open missing.txt: ", b"No such file or directory")
        self.assertEqual(run.stderr, b"")
        self.assertEqual(self.read("out.txt"), b"keep")

    def test_directories(self):
        self.write("in.txt", b"a\n")
        os.mkdir(self.path("folder"))
        self.write("out.txt", b"keep")
        cases = [
            (["-i", "in.txt", "-o", "folder"], b"[ERR] open folder: is a directory\r\n"),
            (["-i", "folder", "-o", "out.txt"], b"[ERR] read folder: is a directory\r\n"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                run = self.run_tool(*arguments)
                self.assertEqual((run.status, run.stdout, run.stderr), (1, message, b""))
                self.assertEqual(self.read("out.txt"), b"keep")

    def test_output_in_a_missing_directory(self):
        self.write("in.txt", b"a\n")
        run = self.run_tool("-i", "in.txt", "-o", os.path.join("nowhere", "out.txt"))
        self.assertEqual(run.status, 1)
        prefix = b"[ERR] open " + os.path.join("nowhere", "out.txt").encode() + b": "
        self.assert_reason_message(run.stdout, prefix, b"No such file or directory")

    def test_over_long_line_leaves_the_output_alone(self):
        for final_line_feed in (b"\n", b""):
            with self.subTest(final_line_feed=final_line_feed):
                self.write("in.txt", b"b\na\n" + b"x" * 65536 + final_line_feed)
                self.write("out.txt", b"keep")
                run = self.run_tool("-i", "in.txt", "-o", "out.txt")
                self.assertEqual(run.status, 1)
                self.assertEqual(run.stdout, b"[ERR] read in.txt: line 3 is longer than 65535 bytes\r\n")
                self.assertEqual(self.read("out.txt"), b"keep")

    def test_longest_line_is_sorted(self):
        self.write("in.txt", b"y" * 65535 + b"\n" + b"x" * 65534 + b"\r\n")
        run = self.run_tool("-i", "in.txt", "-o", "out.txt")
        self.assertEqual(run.status, 0)
        self.assertEqual(self.read("out.txt"), b"x" * 65534 + b"\r\n" + b"y" * 65535 + b"\r\n")

def digest(data):
    return hashlib.sha256(data).hexdigest()


class InPlaceTest(EndToEndTest):
    """A file sorted into itself ends with its old bytes or its sorted ones,
    with nothing else beside it, however the run ends."""

    def wait_for_bytes_beside(self, name, process):
        deadline = time.monotonic() + 60
        while process.poll() is None and time.monotonic() < deadline:
            for other in os.listdir(self.dir):
                try:
                    if other != name and os.path.getsize(self.path(other)) > 0:
                        return other
                except FileNotFoundError:
                    pass
        self.fail("no file beside " + name + " got any bytes")

    def wait_for_a_name_beside(self, name, process):
        deadline = time.monotonic() + 60
        while process.poll() is None and time.monotonic() < deadline:
            if any(other != name for other in os.listdir(self.dir)):
                return
        self.fail("no file appeared beside " + name)

    def assert_only_soon(self, *names):
        # Wine's server closes a killed program's files a moment after its
        # end, and only then removes what was to go with them.
        deadline = time.monotonic() + 5
        while sorted(os.listdir(self.dir)) != sorted(names) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assert_only(*names)

    def test_links(self):
        # A second hard link keeps the file from being replaced, so it is
        # rewritten and both names see the sorted lines; a symbolic link
        # stays a link to the replaced file.
        os.mkdir(self.path("real"))
        self.write("real/data.txt", b"b\na\n")
        os.link(self.path("real/data.txt"), self.path("real/other.txt"))
        self.write("real/linked.txt", b"d\nc\n")
        os.symlink(os.path.join("real", "linked.txt"), self.path("link"))
        inode = os.stat(self.path("real/data.txt")).st_ino
        for name in (os.path.join("real", "data.txt"), "link"):
            with self.subTest(name):
                run = self.run_tool("-i", name, "-o", name)
                self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
        for name, expected in (("data.txt", b"a\r\nb\r\n"), ("other.txt", b"a\r\nb\r\n"),
                               ("linked.txt", b"c\r\nd\r\n")):
            self.assertEqual(self.read(os.path.join("real", name)), expected, name)
        self.assertEqual(os.stat(self.path("real/other.txt")).st_ino, inode)
        self.assertTrue(os.path.islink(self.path("link")))
        self.assertEqual(sorted(os.listdir(self.path("real"))),
                         ["data.txt", "linked.txt", "other.txt"])

    def wine_left_both(self, states):
        """Whether a kill fell inside Wine's ReplaceFileW, which moves the
        old file aside to an rf*.tmp and then the new one into its name, in
        two steps (Windows does it in one): then the old bytes and the
        sorted ones are each whole in a file beside the name."""
        time.sleep(0.5)
        names = set(os.listdir(self.dir))
        aside = {name for name in names if re.fullmatch(r"rf[0-9A-Fa-f]+\.tmp", name)}
        if not aside:
            return False
        contents = {name: states.get(digest(self.read(name)), "other") for name in names}
        # The name for the old file aside is made first, empty.
        whole = sorted(state for name, state in contents.items()
                       if not (name in aside and state == "other" and not self.read(name)))
        self.assertEqual(whole, ["old", "sorted"], contents)
        return True

    def left_the_other_state_hidden(self, states, state):
        """Whether a kill fell in the instants that nothing can guard: on
        Linux around the exchange of names, when the hidden name beside the
        file holds the whole other state (the sorted copy before the
        exchange, the old file after it); on Windows between the hidden
        file's creation and its mark for deletion, when it is still empty."""
        def beside():
            return [name for name in os.listdir(self.dir) if name != "data.txt"]

        # Wine's server closes a killed program's files, and removes those
        # marked for deletion, a moment after its end.
        deadline = time.monotonic() + (5 if emulated() else 0)
        while beside() and time.monotonic() < deadline:
            time.sleep(0.01)
        hidden = beside()
        if not hidden:
            return False
        self.assertEqual(len(hidden), 1, hidden)
        self.assertRegex(hidden[0], r"\A\.data\.txt\.linesort-[0-9a-f]{8}\Z")
        content = self.read(hidden[0])
        other = {"old": "sorted", "sorted": "old"}[state]
        # On Windows the hidden file is also empty when the kill came between
        # its creation and its mark for deletion.
        if not (emulated() and content == b""):
            self.assertEqual(states.get(digest(content), "damaged"), other)
        return True

    def wine_left_only_the_new(self, states):
        """Whether a kill fell after Wine's ReplaceFileW had moved the old
        file aside and removed it, before the new one took the name: then F
        is missing and the hidden file beside it holds the sorted lines.
        Called after wine_left_both(), which waited for Wine's server."""
        if os.path.exists(self.path("data.txt")):
            return False
        hidden = os.listdir(self.dir)
        self.assertEqual(len(hidden), 1, hidden)
        self.assertRegex(hidden[0], r"\A\.data\.txt\.linesort-[0-9a-f]{8}\Z")
        self.assertEqual(states.get(digest(self.read(hidden[0])), "damaged"), "sorted")
        return True

    def test_interrupted_at_any_moment_the_file_is_old_or_sorted(self):
        if os.name != "posix":
            self.skipTest("sends POSIX signals")
        randomness = random.Random(20261222)
        original = b"".join(b"%016x %s\n" % (randomness.getrandbits(64),
                                             b"x" * randomness.randrange(0, 20))
                            for _ in range(200_000))
        states = {digest(original): "old", digest(sorted_output(original)): "sorted"}
        # Interruptions fall between the start of the program proper (an
        # emulator takes a while to get there, longer the first time) and a
        # little past the end of a whole run.
        self.write("data.txt", b"")
        for _ in range(2):
            start = time.monotonic()
            self.assertEqual(self.run_tool("-i", "data.txt", "-o", "data.txt").status, 0)
            started = time.monotonic() - start
        self.write("data.txt", original)
        start = time.monotonic()
        self.assertEqual(self.run_tool("-i", "data.txt", "-o", "data.txt").status, 0)
        duration = time.monotonic() - start
        # A replaced file may be killed outright; one rewritten in place
        # (it has a second name) is safe only from interruptions, which
        # wait for its end.
        cases = [((), signal.SIGKILL)] * 4 + [((), signal.SIGINT)] * 4 + \
                [(("other.txt",), signal.SIGINT)] * 4
        seen = {}
        for number, (links, which) in enumerate(cases):
            with self.subTest(number=number, links=links, signal=which.name):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                self.write("data.txt", original)
                for name in links:
                    os.link(self.path("data.txt"), self.path(name))
                process = self.start_tool("-i", "data.txt", "-o", "data.txt")
                time.sleep(randomness.uniform(started, duration * 1.1))
                process.send_signal(which)
                status = process.wait(timeout=60)
                # Under Wine an interruption ends the process as on Windows
                # (STATUS_CONTROL_C_EXIT, of which the exit code keeps the
                # low byte), or ends the starting shell with the signal.
                allowed = {0, -which} | ({0xC000013A & 0xFF} if emulated() else set())
                self.assertIn(status, allowed)
                if emulated() and which == signal.SIGKILL and self.wine_left_both(states):
                    seen["both beside the name"] = seen.get("both beside the name", 0) + 1
                    continue
                if emulated() and which == signal.SIGKILL and self.wine_left_only_the_new(states):
                    seen["only the sorted file, hidden"] = seen.get("only the sorted file, hidden", 0) + 1
                    continue
                for name in ("data.txt", *links):
                    state = states.get(digest(self.read(name)), "damaged")
                    self.assertNotEqual(state, "damaged", name)
                if which == signal.SIGKILL and self.left_the_other_state_hidden(states, state):
                    seen["the other hidden beside"] = seen.get("the other hidden beside", 0) + 1
                    continue
                self.assert_only_soon("data.txt", *links)
                seen[state] = seen.get(state, 0) + 1
        print(f"\ninterrupted {len(cases)} runs: {seen}", file=sys.stderr)

    def test_an_interruption_waits_for_the_end_of_a_rewrite_in_place(self):
        # A second name keeps the file from being replaced, so it is
        # rewritten in place; an interruption that comes once the first
        # sorted bytes are in it waits until all of them are.
        if os.name != "posix":
            self.skipTest("sends POSIX signals")
        original = b"".join(b"%07d\n" % number for number in range(2_000_000, 0, -1))
        self.write("data.txt", original)
        os.link(self.path("data.txt"), self.path("other.txt"))
        process = self.start_tool("-i", "data.txt", "-o", "data.txt")
        deadline = time.monotonic() + 60
        while process.poll() is None and time.monotonic() < deadline:
            with open(self.path("data.txt"), "rb") as handle:
                if handle.read(8) != original[:8]:
                    break
        process.send_signal(signal.SIGINT)
        status = process.wait(timeout=60)
        interrupted = 0xC000013A & 0xFF if emulated() else -signal.SIGINT
        self.assertEqual(status, interrupted, "the run ended before it was interrupted")
        for name in ("data.txt", "other.txt"):
            self.assertEqual(self.read(name), sorted_output(original), name)

    def test_interrupted_while_the_new_file_is_written_the_old_one_stays(self):
        # The new file is watched for by its hidden name, which it has only
        # where the system cannot make it without one (Windows), and the
        # run is stopped once bytes go into it.
        if os.name != "posix" or not emulated():
            self.skipTest("needs POSIX signals and a new file with a name")
        original = b"".join(b"%07d\n" % number for number in range(2_000_000, 0, -1))
        for which, status in ((signal.SIGINT, 0xC000013A & 0xFF),
                              (signal.SIGKILL, -signal.SIGKILL)):
            with self.subTest(which.name):
                self.write("data.txt", original)
                process = self.start_tool("-i", "data.txt", "-o", "data.txt")
                hidden = self.wait_for_bytes_beside("data.txt", process)
                process.send_signal(which)
                self.assertEqual(process.wait(timeout=60), status)
                self.assertRegex(hidden, r"\A\.data\.txt\.linesort-[0-9a-f]{8}\Z")
                self.assertEqual(self.read("data.txt"), original)
                self.assert_only_soon("data.txt")

    def test_a_change_by_another_program_before_the_commit_stays(self):
        # The new file's flush is delayed, which holds the run between the
        # last sorted byte and its last look at F; the other program acts
        # as soon as the new file shows beside F, inside that window.
        if not emulated():
            self.skipTest("Windows under Wine; Linux has in_place_test.py")
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        original = b"".join(b"%07d\n" % number for number in range(20_000, 0, -1))
        saved = b"theirs\n" * 5
        # Same size and the old modification time put back, as copying and
        # archiving tools do.
        rewritten = original.replace(b"0000001\n", b"0000000\n")

        def save_by_rename():
            self.write("save.tmp", saved)
            os.rename(self.path("save.tmp"), self.path("data.txt"))

        def rewrite_with_the_old_time():
            times = os.stat(self.path("data.txt"))
            with open(self.path("data.txt"), "r+b") as handle:
                handle.write(rewritten)
            os.utime(self.path("data.txt"), ns=(times.st_atime_ns, times.st_mtime_ns))

        # Started once beforehand, so that the wine server does not start
        # under the trace.
        self.assertEqual(self.run_tool("--help").status, 0)
        for change, after in ((save_by_rename, saved), (rewrite_with_the_old_time, rewritten)):
            with self.subTest(change.__name__):
                self.write("data.txt", original)
                process = subprocess.Popen(
                    ["strace", "-f", "-o", os.devnull, "-e",
                     "inject=fsync:delay_enter=3000000:when=1", *RUNNER, BINARY,
                     "-i", "data.txt", "-o", "data.txt"],
                    cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE)
                self.wait_for_a_name_beside("data.txt", process)
                change()
                stdout, stderr = process.communicate(timeout=60)
                self.assertEqual((process.returncode, stdout, stderr),
                                 (1, b"[ERR] read data.txt: changed while being read\r\n", b""))
                self.assertEqual(self.read("data.txt"), after)
                self.assert_only_soon("data.txt")

    def test_a_failed_write_of_a_rewrite_stops_it_and_keeps_the_copy(self):
        # A second hard link makes the file rewritten in place, from a
        # flushed copy beside it. The calls that Wine makes for the file's
        # writes fail from the 8th on, after the reservation and a few MiB
        # of sorted lines: one message names the copy, the run stops, and
        # nothing is cut, so the file is put right from the copy.
        if not emulated():
            self.skipTest("Windows under Wine; Linux has fault_injection_test.py")
        if WINDOWS_REWRITE_CASE in WAITING:
            self.skipTest("waits for: the recoverable rewrite on Windows")
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        lines = [b"%07d" % number + b"x" * 56 for number in range(130_000, 0, -1)]
        original = b"\n".join(lines) + b"\n"
        expected = b"".join(line + b"\r\n" for line in sorted(lines))
        path = self.write("data.txt", original)
        os.link(path, self.path("other.txt"))
        # Started once beforehand, so that the wine server does not start
        # under the trace.
        self.assertEqual(self.run_tool("--help").status, 0)
        completed = subprocess.run(
            ["strace", "-f", "-o", os.devnull, "-P", path,
             "-e", "inject=write,pwrite64:error=EIO:when=8+", *RUNNER, BINARY,
             "-i", "data.txt", "-o", "data.txt"],
            cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
            env=dict(os.environ, TZ=TEST_TZ))
        self.assertEqual((completed.returncode, completed.stdout), (1, b""))
        message = re.fullmatch(
            STAMP + rb"\[ERR\] write data\.txt: [^\r\n]+; the sorted lines are kept in "
            rb"(?:[^\r\n]*[\\/])?(\.data\.txt\.linesort-copy-[0-9a-f]{8})\r\n",
            completed.stderr[:4096])
        self.assertIsNotNone(message, completed.stderr[:300])
        self.assertEqual(len(completed.stderr), message.end())
        copy = message.group(1).decode()
        self.assert_only_soon("data.txt", "other.txt", copy)
        self.assertEqual(self.read(copy), expected)
        # The sorted lines up to the failure, then the old bytes: nothing
        # cut, nothing added past the old end.
        held = self.read("data.txt")
        written = len(os.path.commonprefix([held, expected]))
        self.assertEqual(held, expected[:written] + original[written:])
        self.assertGreater(written, 0)
        self.assertEqual(self.read("other.txt"), held)

    def test_the_same_pipe_is_refused_at_once(self):
        if not hasattr(os, "mkfifo"):
            self.skipTest("needs a FIFO")
        os.mkfifo(self.path("pipe"))
        writer = subprocess.Popen(["sh", "-c", 'printf "b\\na\\n" > "$1"', "sh",
                                   self.path("pipe")])
        try:
            run = self.run_tool("-i", "pipe", "-o", "pipe")
        finally:
            writer.kill()
            writer.wait()
        self.assertEqual((run.status, run.stderr), (1, b""))
        self.assertEqual(run.stdout, b"[ERR] open pipe: input and output are the same pipe\r\n")


class CommandLineTest(EndToEndTest):
    def usage(self):
        if emulated():
            # Under an emulator the program name is whatever path it reports.
            return None
        return b"Usage of " + BINARY.encode() + b":\n" + USAGE_BODY

    def assert_usage(self, stderr, first_line=b""):
        self.assertTrue(stderr.startswith(first_line + b"Usage of "), stderr)
        self.assertTrue(stderr.endswith(b":\n" + USAGE_BODY), stderr)
        if self.usage() is not None:
            self.assertEqual(stderr, first_line + self.usage())

    def test_help_and_malformed_command_lines_open_no_file(self):
        self.write("in.txt", b"b\na\n")
        cases = [
            (["-h"], 0, b""),
            (["-i", "in.txt", "-o", "out.txt", "--help"], 0, b""),
            (["-i", "in.txt", "-o", "out.txt", "-x", "-h"], 2, b"flag provided but not defined: -x\n"),
            (["---i"], 2, b"bad flag syntax: ---i\n"),
            (["-i", "in.txt", "-o"], 2, b"flag needs an argument: -o\n"),
            (["-t=on", "-i", "in.txt", "-o", "out.txt"], 2, b'invalid boolean value "on" for -t: parse error\n'),
        ]
        for arguments, status, first_line in cases:
            with self.subTest(arguments=arguments):
                run = self.run_tool(*arguments)
                self.assertEqual((run.status, run.stdout), (status, b""))
                self.assert_usage(run.stderr, first_line)
                self.assertFalse(os.path.exists(self.path("out.txt")))

    def test_options_end_where_the_arguments_say(self):
        self.write("in.txt", b"b\na\n")
        run = self.run_tool("--i=in.txt", "--o", "out.txt", "--t", "extra", "-o", "other.txt")
        self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
        self.assertEqual(self.read("out.txt"), b"a\r\nb\r\n")
        self.assertFalse(os.path.exists(self.path("other.txt")))


class DeviceTest(EndToEndTest):
    """Faults that need Linux devices and signals."""

    def setUp(self):
        if emulated() or not os.path.exists("/dev/full"):
            self.skipTest("needs Linux devices: not available to an emulated program")
        super().setUp()

    def test_every_write_failing_logs_every_line_with_local_time(self):
        self.write("in.txt", b"c\nb\na\n")
        os.symlink("/dev/full", self.path("full"))
        before = time.time()
        run = self.run_tool("-i", "in.txt", "-o", "full")
        after = time.time()
        self.assertEqual((run.status, run.stdout), (1, b""))
        lines = run.stderr.split(b"\n")
        self.assertEqual(lines[-1], b"")
        self.assertEqual(len(lines), 4)
        for line in lines[:-1]:
            self.assertRegex(line, rb"\A" + STAMP + rb"\[ERR\] write full: No space left on device\r\Z")
        # The stamp is local time in the test's zone, not UTC.
        offset = 5 * 3600 + 45 * 60
        allowed = {
            time.strftime("%Y/%m/%d %H:%M:%S", time.gmtime(moment + offset)).encode()
            for moment in range(int(before), int(after) + 2)
        }
        self.assertIn(lines[0][:19], allowed)

    def test_the_standard_streams_by_name_are_the_ones_the_caller_set_up(self):
        # Redirected to a file, /dev/stdout goes on after what the file
        # holds and /dev/stdin from where the caller stopped reading, as
        # the streams themselves would; neither is opened anew at the
        # file's first byte, which would cut a log appended to.
        self.write("in.txt", b"b\na\n")
        self.write("log.txt", b"kept\n")
        self.write("headed.txt", b"HEADER\nb\na\n")
        tool = shlex.quote(BINARY)
        for command, name, expected in (
                (f"{tool} -i in.txt -o /dev/stdout >> log.txt", "log.txt", b"kept\na\r\nb\r\n"),
                (f"{tool} -i in.txt -o /dev/stderr 2>> log.txt", "log.txt", b"kept\na\r\nb\r\n"),
                (f"{tool} -i in.txt -o /dev/fd/1 >> log.txt", "log.txt", b"kept\na\r\nb\r\n"),
                (f"{tool} -i in.txt -o /proc/self/fd/1 >> log.txt", "log.txt",
                 b"kept\na\r\nb\r\n"),
                (f"{{ echo header; {tool} -i in.txt -o /dev/stdout; echo trailer; }} > out.txt",
                 "out.txt", b"header\na\r\nb\r\ntrailer\n"),
                (f"{{ read -r first; {tool} -i /dev/stdin -o out.txt; }} < headed.txt",
                 "out.txt", b"a\r\nb\r\n")):
            with self.subTest(command):
                self.write("log.txt", b"kept\n")
                completed = subprocess.run(["sh", "-c", command], cwd=self.dir,
                                           capture_output=True, timeout=60)
                self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                                 (0, b"", b""))
                self.assertEqual(self.read(name), expected)

    def test_a_stream_closed_or_open_the_other_way_is_not_opened_by_its_name(self):
        # A closed stream is not the /dev/null that stands in for it, and a
        # stream open only the other way is not the caller's file opened
        # anew, which would cut it. Where standard output itself is what
        # fails, the message cannot be seen; the status and the files tell.
        self.write("in.txt", b"b\na\n")
        tool = shlex.quote(BINARY)

        def refused(path):
            return b"[ERR] open " + path.encode() + b": " + reason(errno.EBADF) + b"\r\n"

        for command, stdout in (
                (f"{tool} -i /dev/stdin -o out.txt <&-", refused("/dev/stdin")),
                (f"{tool} -i /proc/self/fd/0 -o out.txt <&-", refused("/proc/self/fd/0")),
                (f"{tool} -i /dev/stdin -o out.txt 0>> held.txt", refused("/dev/stdin")),
                (f"{tool} -i in.txt -o /dev/stderr 2>&-", refused("/dev/stderr")),
                (f"{tool} -i in.txt -o /dev/fd/2 2< held.txt", refused("/dev/fd/2")),
                (f"{tool} -i in.txt -o /dev/stdout >&-", b""),
                (f"{tool} -i in.txt -o /dev/stdout 1< held.txt", b""),
                (f"{tool} -i in.txt -o /dev/fd/1 1< held.txt", b"")):
            with self.subTest(command):
                self.write("out.txt", b"old\n")
                self.write("held.txt", b"held\n")
                completed = subprocess.run(["sh", "-c", command], cwd=self.dir,
                                           capture_output=True, timeout=60)
                self.assertEqual((completed.returncode, completed.stderr), (1, b""))
                self.assertEqual(completed.stdout, stdout)
                self.assertEqual((self.read("out.txt"), self.read("held.txt")),
                                 (b"old\n", b"held\n"))

    def test_a_non_blocking_standard_output_is_waited_for(self):
        # The caller's pipe is non-blocking, and the duplicated stream is
        # too: once the pipe is full, the run waits for room instead of
        # taking the full pipe for a failed write.
        self.write("in.txt", b"".join(b"%07d\n" % number for number in range(200_000, 0, -1)))
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        capacity = fcntl.fcntl(read_end, fcntl.F_GETPIPE_SZ)
        errors = tempfile.TemporaryFile()
        self.addCleanup(errors.close)
        process = subprocess.Popen([BINARY, "-i", "in.txt", "-o", "/dev/stdout"], cwd=self.dir,
                                   stdout=write_end, stderr=errors)
        os.close(write_end)
        # Nothing is read until the pipe is full.
        deadline = time.monotonic() + 60
        while self.bytes_waiting(read_end) < capacity and time.monotonic() < deadline:
            time.sleep(0.01)
        with os.fdopen(read_end, "rb") as pipe:
            output = pipe.read()
        errors.seek(0)
        self.assertEqual((process.wait(timeout=60), errors.read()), (0, b""))
        self.assertEqual(output, b"".join(b"%07d\r\n" % number for number in range(1, 200_001)))

    @staticmethod
    def bytes_waiting(fd):
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]

    def test_closed_standard_output_does_not_kill_the_process(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            run = self.run_tool("-i", "missing.txt", "-o", "out.txt", stdout=write_end)
        finally:
            os.close(write_end)
        self.assertEqual(run.status, 1)


def main():
    # Runs the waiting cases too, to see where a change stands.
    if "--include-waiting" in sys.argv:
        sys.argv.remove("--include-waiting")
        WAITING.clear()
    binary_test_case.main(sys.modules[__name__], runner=True)


if __name__ == "__main__":
    main()
