"""What a worker must see of the input: the very file this machine opened.
Each case changes the file under the path the way a stale or other copy
would differ, and the check must name the difference."""

import os
import random
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from linesort_cluster import sight  # noqa: E402


class SightTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory(prefix="linesort-cluster-sight-")
        self.path = os.path.join(self.directory.name, "input")
        self.data = random.Random(1).randbytes(3 * 10**6 + 123)
        self.fd = None
        self.open_input()

    def tearDown(self):
        os.close(self.fd)
        self.directory.cleanup()

    def open_input(self):
        """The input as this machine opens it, written afresh."""
        if self.fd is not None:
            os.close(self.fd)
        with open(self.path, "wb") as handle:
            handle.write(self.data)
        self.fd = os.open(self.path, os.O_RDONLY)
        self.expected = sight.identity(self.fd)

    def overwrite(self, at, data):
        """Other bytes in place: the same file, size and modification time."""
        before = os.stat(self.path)
        with open(self.path, "r+b") as handle:
            handle.seek(at)
            handle.write(data)
        os.utime(self.path, ns=(before.st_atime_ns, before.st_mtime_ns))

    def replace(self, data):
        """Another file under the name, with the old one's times."""
        before = os.stat(self.path)
        other = self.path + ".new"
        with open(other, "wb") as handle:
            handle.write(data)
        os.utime(other, ns=(before.st_atime_ns, before.st_mtime_ns))
        os.rename(other, self.path)

    def test_the_same_file_passes_and_every_kind_of_other_is_named(self):
        last = len(self.data) - 1
        # name, the change, the problem expected
        cases = [
            ("the same file", lambda: None, None),
            ("a stale copy of the same size", lambda: self.replace(self.data[::-1]),
             "another file than this machine's"),
            ("a longer copy", lambda: self.replace(self.data + b"x"),
             f"{len(self.data) + 1} bytes, not {len(self.data)}"),
            ("the first byte overwritten", lambda: self.overwrite(0, b"\x00" * 1),
             "other bytes than this machine's at byte 0"),
            ("the last byte overwritten",
             lambda: self.overwrite(last, bytes([self.data[last] ^ 1])),
             f"other bytes than this machine's at byte {len(self.data) - sight.BLOCK}"),
            ("no file", lambda: os.unlink(self.path), "No such file or directory"),
        ]
        for name, change, problem in cases:
            with self.subTest(name):
                self.open_input()
                change()
                found = sight.problems({self.path: self.expected})
                self.assertEqual(found, [f"{self.path}: {problem}"] if problem else [])

    def test_a_ranges_blocks_catch_a_change_inside_it_alone(self):
        start, end = 1000, 2 * 10**6
        sampled = sight.blocks(lambda at, n: os.pread(self.fd, n, at), start, end,
                               sight.RANGE_BLOCKS)
        self.assertEqual(sampled[0][0], start)
        self.assertEqual(sampled[-1][0] + sight.BLOCK, end)
        self.assertIsNone(sight.blocks_differ(self.path, self.fd, sampled, end))
        self.overwrite(end - 1, bytes([self.data[end - 1] ^ 1]))
        self.assertEqual(sight.blocks_differ(self.path, self.fd, sampled, end),
                         f"{self.path}: other bytes than this machine's at byte "
                         f"{end - sight.BLOCK}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
