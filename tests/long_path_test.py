"""Paths longer than Windows' classic limit of 260 units, end to end.

    long_path_test.py --binary build/default/linesort [--runner "wine"]

Unless its long-path setting is on, Windows takes such a path only in the
extended-length form, which the program must make of it as the system would
(absolute, "/" turned into "\\", "." and ".." resolved), while its messages
name the path as it was typed. On Linux the same tests show that nothing
shortens or rewrites a path on the way.
"""

import os

import end_to_end_test as e2e


class LongPathTest(e2e.EndToEndTest):
    directory_prefix = "linesort-long-path-"

    def setUp(self):
        super().setUp()
        # Each component within every file system's limit of 255; "x" only so
        # that "x/.." also resolves where the kernel looks it up (Linux).
        self.deep = "/".join(["d" * 100] * 3)
        os.makedirs(self.path(self.deep + "/x"))
        self.detour = self.deep + "/x/.."

    def test_input_and_output_beyond_the_limit(self):
        absolute = self.path(self.deep)
        cases = [
            (self.deep + "/in.txt", self.deep + "/out.txt", "out.txt"),
            (absolute + "/in.txt", self.detour + "/out.txt", "out.txt"),
            # One file under two spellings: sorted in place.
            (self.detour + "/in.txt", absolute + "/./in.txt", "in.txt"),
        ]
        for source, target, written in cases:
            with self.subTest(source=source, target=target):
                self.assertGreater(len(os.path.join(self.dir, source)), 300)
                self.write(self.deep + "/in.txt", b"pear\napple\n")
                before = os.stat(self.path(self.deep + "/in.txt")).st_ino
                run = self.run_tool("-i", source, "-o", target)
                self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))
                self.assertEqual(self.read(self.deep + "/" + written), b"apple\r\npear\r\n")
                if written == "in.txt":
                    # Replaced in one step by a new file, not rewritten in
                    # place, although Windows under Wine cannot name an
                    # open file this deep; nothing is left beside it.
                    after = os.stat(self.path(self.deep + "/in.txt")).st_ino
                    self.assertNotEqual(after, before)
                    self.assertEqual(sorted(os.listdir(self.path(self.deep))),
                                     ["in.txt", "out.txt", "x"])

    def test_messages_name_the_path_as_typed(self):
        self.write(self.deep + "/in.txt", b"a\n")
        missing = self.detour + "/missing.txt"
        nowhere = self.deep + "/nowhere/out.txt"
        cases = [
            (["-i", missing, "-o", "out.txt"], "open " + missing),
            (["-i", self.deep + "/in.txt", "-o", nowhere], "open " + nowhere),
        ]
        for arguments, operation in cases:
            with self.subTest(arguments=arguments):
                run = self.run_tool(*arguments)
                self.assertEqual((run.status, run.stderr), (1, b""))
                prefix = b"[ERR] " + operation.encode() + b": "
                self.assert_reason_message(run.stdout, prefix, b"No such file or directory")


if __name__ == "__main__":
    e2e.main()
