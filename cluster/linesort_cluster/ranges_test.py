"""Where ranges start and where sorted runs are cut, against the plain
answer worked out line by line."""

import bisect
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from linesort_cluster import ranges  # noqa: E402


def sorted_run(contents):
    return b"".join(line + b"\r\n" for line in sorted(contents))


def line_starts(run):
    starts, at = [], 0
    while at < len(run):
        starts.append(at)
        at = run.index(b"\n", at) + 1
    return starts


class RangeStartsTest(unittest.TestCase):
    CASES = [
        # data, ranges wanted, starts expected
        (b"", 3, [0]),
        (b"a\n", 3, [0, 2]),
        (b"aa\nbb\ncc\n", 3, [0, 3, 6, 9]),
        (b"aa\r\nbb\r\ncc\r\n", 3, [0, 4, 8, 12]),
        (b"aaaaaaaaaaaa\nb\n", 3, [0, 13, 15]),  # a line longer than a range
        (b"no line feed at all", 4, [0, 19]),
        (b"\n\n\n\n\n\n", 2, [0, 3, 6]),
    ]

    def test_starts(self):
        for data, count, expected in self.CASES:
            with self.subTest(data=data, count=count):
                got = ranges.range_starts(lambda at, n: data[at:at + n], len(data), count)
                self.assertEqual(got, expected)

    def test_every_start_follows_a_line_feed(self):
        chance = random.Random(1)
        for _ in range(200):
            data = bytes(chance.choice(b"ab\r\n") for _ in range(chance.randint(1, 300)))
            count = chance.randint(1, 12)
            starts = ranges.range_starts(lambda at, n: data[at:at + n], len(data), count)
            self.assertEqual((starts[0], starts[-1]), (0, len(data)))
            self.assertEqual(starts, sorted(set(starts)))
            self.assertLessEqual(len(starts) - 1, count)
            for start in starts[1:-1]:
                self.assertEqual(data[start - 1:start], b"\n", (data, count))


class CutTest(unittest.TestCase):
    def check(self, contents, keys):
        run = sorted_run(contents)
        starts = line_starts(run) + [len(run)]
        ordered = sorted(contents)
        expected = [0] + [starts[bisect.bisect_left(ordered, key)] for key in keys] + [len(run)]
        self.assertEqual(ranges.cuts(run, len(run), keys), expected, (contents, keys))

    def test_cuts_at_the_first_line_not_below_each_key(self):
        cases = [
            ([b"a", b"b", b"c"], [b"b"]),
            ([b"a", b"b", b"b", b"b", b"c"], [b"b", b"c"]),  # equal lines stay together
            ([b"", b"", b"a"], [b"\x00", b"a"]),
            ([b"a\r", b"a", b"a\r\r"], [b"a\r"]),  # CRs that belong to the lines
            ([b"x" * 70000, b"y"], [b"x" * 70000, b"y"]),
            ([b"m"], [b"a", b"z"]),  # keys below and above every line
        ]
        for contents, keys in cases:
            with self.subTest(contents=contents[:4], keys=keys):
                self.check(contents, keys)

    def test_random_runs(self):
        chance = random.Random(2)
        for _ in range(300):
            contents = [bytes(chance.choice(b"ab\r\x00\xff") for _ in range(chance.randint(0, 5)))
                        for _ in range(chance.randint(1, 60))]
            keys = sorted({bytes(chance.choice(b"ab\r\x00\xff") for _ in range(chance.randint(1, 4)))
                           for _ in range(chance.randint(1, 6))})
            self.check(contents, keys)

    def test_layout_puts_parts_end_to_end(self):
        sizes, offsets = ranges.part_layout([[0, 4, 4, 10], [0, 0, 6, 6]])
        self.assertEqual((sizes, offsets), ([4, 6, 6], [0, 4, 10, 16]))


class SampleTest(unittest.TestCase):
    def test_samples_are_lines_of_the_run(self):
        contents = [b"%d" % n for n in range(1000)] + [b""] * 5
        run = sorted_run(contents)
        picked = ranges.samples(run, len(run), 50)
        self.assertEqual(len(picked), 50)
        self.assertTrue(set(picked) <= set(contents))
        self.assertEqual(picked, sorted(picked))

    def test_splitters_are_distinct_ordered_and_cut_something(self):
        cases = [
            # samples, parts, keys expected
            ([b"a"] * 10, 4, [b"a"]),
            ([b""] * 10 + [b"b"], 3, []),
            ([b"%02d" % n for n in range(12)], 4, [b"03", b"06", b"09"]),
            ([], 5, []),
        ]
        for samples, parts, expected in cases:
            with self.subTest(samples=samples[:3], parts=parts):
                self.assertEqual(ranges.splitters(samples, parts), expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
