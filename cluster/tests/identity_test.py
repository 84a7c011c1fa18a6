"""linesort-cluster gives linesort's bytes, messages and status on a local
cluster of three workers, whatever the input's shape."""

import os
import tempfile
import pty
import random
import shutil
import subprocess

import cluster_case
from cluster_case import ClusterCase, run_cluster, run_linesort

WORKERS = 3
LIMIT = 65535
WHITE = " \t\u00a0\u1680\u2003\u2028\u202f\u205f\u3000\u0085"


def random_lines(seed, count, alphabet=b"abcdefgh \t\r", longest=30, end=b"\n"):
    chance = random.Random(seed)
    return b"".join(bytes(chance.choice(alphabet) for _ in range(chance.randint(0, longest))) + end
                    for _ in range(count))


def padded_lines(seed, count):
    chance = random.Random(seed)
    lines = []
    for _ in range(count):
        word = "".join(chance.choice("abcé€") for _ in range(chance.randint(0, 6)))
        left = "".join(chance.choice(WHITE) for _ in range(chance.randint(0, 3)))
        right = "".join(chance.choice(WHITE) for _ in range(chance.randint(0, 3)))
        lines.append((left + word + right).encode() + chance.choice([b"\n", b"\r\n"]))
    return b"".join(lines)


def boundary_at(pair_byte):
    """CR LF lines where the second range's first guess lands on the CR
    (0) or on the LF (1) of a pair, or just after it (2)."""
    body = b"".join(b"line%05d\r\n" % n for n in range(300))
    for pad in range(64):
        data = b"p" * pad + b"\r\n" + body
        at = len(data) // WORKERS - pair_byte
        if data[at:at + 2] == b"\r\n":
            return data
    raise AssertionError("no padding puts the guess there")


def long_lines():
    chance = random.Random(7)
    # The same line in every range, so that one part gets it from each.
    same = b"m" + bytes(chance.choice(b"xyz") for _ in range(LIMIT - 1))
    longest = [same, same, same, b"n" * LIMIT]
    short = random_lines(8, 200, alphabet=b"amz").split(b"\n")[:-1]
    lines = short[:50] + longest[:1] + short[50:100] + longest[1:2] + short[100:] + longest[2:3]
    # The longest line with a CR to remove, and the longest final line.
    return (b"\n".join(lines) + b"\n" + longest[3][:-1] + b"\r\n" + b"\n".join(short[:5]) + b"\n"
            + longest[3])


CASES = [
    # name, input, trim
    ("random lines", random_lines(1, 20000), False),
    ("random lines trimmed", random_lines(2, 20000), True),
    ("CR LF ends", random_lines(3, 5000, end=b"\r\n"), False),
    ("Unicode white space at both ends", padded_lines(4, 5000), True),
    ("duplicates", b"".join(random.Random(5).choice([b"b\n", b"a\r\n", b"\n", b"a \n"])
                            for _ in range(9000)), False),
    ("empty file", b"", False),
    ("empty file trimmed", b"", True),
    ("fewer lines than workers", b"b\r\na\n", False),
    ("one line without line feed", b"only", False),
    ("range start guessed at a CR", boundary_at(0), False),
    ("range start guessed at an LF", boundary_at(1), False),
    ("range start guessed after a CR LF", boundary_at(2), False),
    ("lines of 65,535 bytes", long_lines(), False),
    ("final line without line feed", random_lines(6, 3000) + b"last\r", False),
    ("a line over the limit in the last range",
     random_lines(9, 3000) + b"q" * (LIMIT + 1) + b"\n", False),
    ("a final line over the limit", random_lines(10, 3000) + b"q" * (LIMIT + 1), True),
    ("a first line over the limit", b"q" * (LIMIT - 1) + b"\r\r\n" + random_lines(11, 10), False),
]


class IdentityTest(ClusterCase):
    def test_same_bytes_messages_and_status_as_linesort(self):
        for name, data, trim in CASES:
            with self.subTest(name):
                source = self.write("input", data)
                flags = ["-t"] if trim else []
                expected = run_linesort("-i", source, "-o", self.path("expected"), *flags)
                got = run_cluster("--workers", str(WORKERS), "-i", source, "-o",
                                  self.path("output"), *flags)
                self.assertEqual((got.returncode, got.stdout), (expected.returncode,
                                                                 expected.stdout), got.stderr)
                self.assertEqual(got.stderr, b"", "nothing on a standard error that is no terminal")
                if expected.returncode == 0:
                    self.assertEqual(self.read("output"), self.read("expected"))
                else:
                    self.assertFalse(os.path.exists(self.path("output")), "no output")
                self.assert_nothing_left()
                for made in ("expected", "output"):
                    if os.path.exists(self.path(made)):
                        os.unlink(self.path(made))


class OutputTest(ClusterCase):
    def test_every_kind_of_output_gets_linesorts_bytes(self):
        data = random_lines(13, 4000)
        expected = run_linesort("-i", self.write("input", data), "-o", "/dev/stdout").stdout
        # name, set-up giving the output's path, what must hold the bytes
        cases = [
            ("new file", lambda: self.path("new"), "new"),
            ("longer file", lambda: self.write("old", data * 3), "old"),
            ("the input itself", lambda: self.write("same", data), "same"),
            ("link to a file", lambda: self.link("target", b"old\n"), "target"),
            ("dangling link", lambda: self.link("missing", None), "missing"),
            ("file with a second name", lambda: self.hard_link("first", data * 2), "first"),
        ]
        for name, make, holder in cases:
            with self.subTest(name):
                output = make()
                source = output if name == "the input itself" else self.path("input")
                got = run_cluster("--workers", str(WORKERS), "-i", source, "-o", output)
                self.assertEqual((got.returncode, got.stdout, got.stderr), (0, b"", b""))
                self.assertEqual(self.read(holder), expected)
                if name.startswith("link") or name.startswith("dangling"):
                    self.assertTrue(os.path.islink(output), "a link stays a link")
                self.assertEqual(self.read(os.path.basename(output)), expected)
                self.assert_nothing_left()
        with self.subTest("a pipe"):
            got = run_cluster("--workers", str(WORKERS), "-i", self.path("input"), "-o",
                              "/dev/stdout", "--scratch", self.root)
            self.assertEqual((got.returncode, got.stdout, got.stderr), (0, expected, b""))
            self.assert_nothing_left()
        with self.subTest("scratch on another file system"):
            # Sorted lines make parts of one piece each, which are copied
            # from the runs as they are, here from one file system into
            # another.
            if not os.path.isdir("/dev/shm") or \
                    os.stat("/dev/shm").st_dev == os.stat(self.root).st_dev:
                self.skipTest("no second file system at /dev/shm")
            shared = tempfile.mkdtemp(dir="/dev/shm")
            self.addCleanup(shutil.rmtree, shared, True)
            source = self.write("sorted", expected)
            got = run_cluster("--workers", str(WORKERS), "--scratch", shared, "-i", source,
                              "-o", self.path("copied"))
            self.assertEqual((got.returncode, got.stdout, got.stderr), (0, b"", b""))
            self.assertEqual(self.read("copied"),
                             run_linesort("-i", source, "-o", "/dev/stdout").stdout)
            self.assert_nothing_left(self.root, shared)
        with self.subTest("standard output appending to a file"):
            # As linesort takes it: the stream the caller set up, which
            # goes on after what the file holds.
            log = self.write("log", b"kept\n")
            with open(log, "ab") as appending:
                got = run_cluster("--workers", str(WORKERS), "-i", self.path("input"), "-o",
                                  "/dev/stdout", stdout=appending)
            self.assertEqual((got.returncode, got.stderr), (0, b""))
            self.assertEqual(self.read("log"), b"kept\n" + expected)
            self.assert_nothing_left()

    def hard_link(self, name, content):
        os.link(self.write(name, content), self.path("second"))
        return self.path("second")

    def link(self, name, content):
        if content is not None:
            self.write(name, content)
        os.symlink(name, self.path("link-" + name))
        return self.path("link-" + name)


class StreamTest(ClusterCase):
    def test_a_stream_in_is_copied_into_the_run_s_directory_and_sorted_as_a_file(self):
        data = random_lines(14, 20000)
        expected = run_linesort("-i", self.write("input", data), "-o", "/dev/stdout", "-t").stdout
        fifo = self.path("fifo")
        os.mkfifo(fifo)

        def fed(path):
            # A writer on the other side of a pipe, which linesort-cluster
            # reads to its end.
            return subprocess.Popen(["sh", "-c", 'cat "$1" > "$2"', "sh", self.path("input"),
                                     path])

        # name, -i, what standard input is, the bytes to be sorted
        cases = [
            ("/dev/stdin from a pipe", "/dev/stdin", "pipe", data),
            ("/dev/fd/0 from a pipe", "/dev/fd/0", "pipe", data),
            ("a named pipe", fifo, None, data),
            ("the caller's file, read on from where the caller left it", "/dev/stdin", "file",
             data[data.index(b"\n") + 1:]),
        ]
        for name, given, stdin, sorted_from in cases:
            with self.subTest(name):
                writer = fed(fifo) if stdin is None else None
                if stdin == "pipe":
                    source = subprocess.Popen(["cat", self.path("input")], stdout=subprocess.PIPE)
                    stdin_handle = source.stdout
                elif stdin == "file":
                    stdin_handle = open(self.path("input"), "rb")
                    stdin_handle.readline()
                    os.lseek(stdin_handle.fileno(), stdin_handle.tell(), os.SEEK_SET)
                else:
                    stdin_handle = subprocess.DEVNULL
                got = run_cluster("--workers", str(WORKERS), "-i", given, "-o",
                                  self.path("output"), "-t", stdin=stdin_handle)
                if stdin == "pipe":
                    stdin_handle.close()  # a writer left with no reader ends
                    source.wait()
                elif stdin == "file":
                    stdin_handle.close()
                if writer is not None:
                    if got.returncode != 0:
                        writer.kill()  # nobody opened the pipe to read it
                    writer.wait()
                self.assertEqual((got.returncode, got.stdout, got.stderr), (0, b"", b""))
                want = expected if sorted_from is data else run_linesort(
                    "-i", self.write("rest", sorted_from), "-o", "/dev/stdout", "-t").stdout
                self.assertEqual(self.read("output"), want)
                self.assert_nothing_left()
                os.unlink(self.path("output"))

    def test_a_closed_standard_stream_is_a_message_and_a_status_never_a_traceback(self):
        source = self.write("input", b"b\na\n")
        # name, arguments, the stream closed, status, what stays on
        # standard error (nothing), whether OUTPUT is made
        cases = [
            ("standard output closed, a file out", ["-o", self.path("output")], 1, 0, True),
            ("standard output closed, a failing run", ["-o", self.path("missing/output")], 1, 1,
             False),
            ("standard output closed and named", ["-o", "/dev/stdout"], 1, 1, False),
            ("standard input closed and named", ["-i", "/dev/stdin", "-o", self.path("output")],
             0, 1, False),
        ]
        for name, arguments, closed, status, made in cases:
            with self.subTest(name):
                if "-i" not in arguments:
                    arguments = ["-i", source, *arguments]
                command = [cluster_case.PYTHON, cluster_case.OPTIONS.program, "--workers", "2",
                           "--linesort", cluster_case.OPTIONS.linesort, *arguments]
                got = subprocess.run(["sh", "-c", f'exec "$@" {closed}>&-', "sh", *command],
                                     stdout=subprocess.PIPE if closed != 1 else None,
                                     stderr=subprocess.PIPE, timeout=300)
                self.assertEqual((got.returncode, got.stderr), (status, b""))
                if closed == 0:
                    self.assertEqual(got.stdout, b"[ERR] open /dev/stdin: Bad file descriptor\r\n")
                self.assertEqual(os.path.exists(self.path("output")), made)
                if made:
                    self.assertEqual(self.read("output"), b"a\r\nb\r\n")
                    os.unlink(self.path("output"))
                self.assert_nothing_left()


class FindingTest(ClusterCase):
    def test_the_linesort_beside_it_then_the_source_tree_s_builds_then_the_one_on_path(self):
        source = self.write("input", b"b\na\n")
        real = cluster_case.OPTIONS.linesort
        program = os.path.dirname(cluster_case.OPTIONS.program)
        # where the program lies, where linesort lies (None: nowhere)
        cases = [
            ("beside", "bin", "bin/linesort"),
            ("the quick start's release build", "tree/cluster", "tree/build/release/linesort"),
            ("the build with tests", "tree-default/cluster", "tree-default/build/default/linesort"),
            ("on PATH", "elsewhere", "path/linesort"),
            ("nowhere", "lost", None),
        ]
        for case, where, found in cases:
            with self.subTest(case):
                installed = self.path(where)
                shutil.copytree(program, installed, ignore=shutil.ignore_patterns("tests"))
                os.makedirs(self.path("path"), exist_ok=True)
                if found is not None:
                    found = self.path(found)
                    os.makedirs(os.path.dirname(found), exist_ok=True)
                    with open(found, "w") as handle:
                        handle.write(f'#!/bin/sh\ntouch "$0.ran"\nexec {real} "$@"\n')
                    os.chmod(found, 0o755)
                environment = dict(os.environ, PATH=f"{self.path('path')}:/usr/bin:/bin")
                got = subprocess.run([cluster_case.PYTHON, os.path.join(installed,
                                                                        "linesort-cluster"),
                                      "--workers", "2", "-i", source, "-o", self.path("output")],
                                     capture_output=True, env=environment, timeout=300)
                if found is None:
                    self.assertEqual((got.returncode, got.stdout, got.stderr), (
                        1, b"[ERR] open linesort: not found beside linesort-cluster, in "
                        b"build/release or build/default of the source tree, or on PATH; name it "
                        b"with --linesort\r\n", b""))
                    continue
                self.assertEqual((got.returncode, got.stdout, got.stderr), (0, b"", b""))
                self.assertEqual(self.read("output"), b"a\r\nb\r\n")
                self.assertTrue(os.path.exists(found + ".ran"), found)
                os.unlink(found)


class ProgressTest(ClusterCase):
    def test_a_terminal_sees_one_line_of_progress_erased_at_the_end(self):
        source = self.write("input", random_lines(12, 3000))
        # The line shows once the run has taken a second: a linesort that
        # waits that long first makes sure it has.
        slow = self.path("slow-linesort")
        with open(slow, "w") as handle:
            handle.write(f'#!/bin/sh\nsleep 1.2\nexec {cluster_case.OPTIONS.linesort} "$@"\n')
        os.chmod(slow, 0o755)
        leader, follower = pty.openpty()
        try:
            got = run_cluster("--workers", str(WORKERS), "--linesort", slow, "-i", source, "-o",
                              self.path("output"), stderr=follower)
            os.close(follower)
            shown = b""
            while True:
                try:
                    piece = os.read(leader, 4096)
                except OSError:  # the terminal's other side is closed
                    break
                if not piece:
                    break
                shown += piece
        finally:
            os.close(leader)
        self.assertEqual((got.returncode, got.stdout), (0, b""))
        self.assertEqual(self.read("output"), run_linesort("-i", source, "-o", "/dev/stdout").stdout)
        # Each phase in linesort's words, up to all of it done; one line,
        # drawn over, and blanks over it at the end.
        self.assertRegex(shown, rb"^(\r[a-z ]+ \d+ of \d+ *)+\r +\r$")
        for phase in (b"sorting ranges", b"cutting runs", b"sorting parts"):
            self.assertRegex(shown, b"\r" + phase + rb" (\d+) of \1 *\r")


if __name__ == "__main__":
    cluster_case.main()
