"""The bash completion of linesort, driven the way bash drives it.

    completion_test.py --script packaging/bash-completion/linesort

Each case is a command line with the cursor at its end. The words are split
as bash splits them, "=" a word of its own, and bash replaces only what
follows an "=", so every reply is the bare value.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest

SCRIPT = ""
HELPERS = "/usr/share/bash-completion/bash_completion"

FILES = ["example.txt", "exdir", "other.txt"]
OPTIONS = ["-h", "-help", "-i", "-o", "-t"]
SWITCH_VALUES = ["0", "1", "F", "FALSE", "False", "T", "TRUE", "True", "f", "false", "t", "true"]

CASES = [
    # Option names, in the form the word has begun.
    ("linesort ", OPTIONS),
    ("linesort -", OPTIONS),
    ("linesort --h", ["--h", "--help"]),
    ("linesort -i in.txt -", OPTIONS),
    # File names as the value of -i and -o, in every form.
    ("linesort -i ", FILES),
    ("linesort --i ex", ["example.txt", "exdir"]),
    ("linesort -o=", FILES),
    ("linesort --o=ex", ["example.txt", "exdir"]),
    ("linesort -t -i ot", ["other.txt"]),
    # A value is the next word whatever it looks like, so "-o" here is the
    # input's name and an option comes next.
    ("linesort -i -o ", OPTIONS),
    # The switch's values only after "=": on its own it takes no value.
    ("linesort -t=", SWITCH_VALUES),
    ("linesort --t=fa", ["false"]),
    ("linesort -t ex", []),
    # Nothing once the options have ended, or where the program stops.
    ("linesort -- -", []),
    ("linesort - -", []),
    ("linesort in.txt -", []),
    ("linesort ---i ", []),
    ("linesort -i=in.txt -o out.txt extra ", []),
]


def bash_words(line):
    """COMP_WORDS as bash makes them for `line`, and COMP_CWORD."""
    words = re.findall(r"=|[^\s=]+", line)
    if line.endswith(" "):
        words.append("")
    return words, len(words) - 1


def quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


class CompletionTest(unittest.TestCase):
    def test_completes_what_the_program_reads(self):
        # One shell for every case: each prints its replies between markers.
        script = [f"source {quote(HELPERS)}", f"source {quote(SCRIPT)}"]
        for line, _ in CASES:
            words, cword = bash_words(line)
            script += [
                f"COMP_LINE={quote(line)}; COMP_POINT=${{#COMP_LINE}}",
                "COMP_WORDS=(" + " ".join(quote(word) for word in words) + ")",
                f"COMP_CWORD={cword}; COMPREPLY=()",
                "_linesort; echo '--'; printf '%s\\n' \"${COMPREPLY[@]}\"",
            ]
        with tempfile.TemporaryDirectory(prefix="linesort-completion-") as scratch:
            for name in FILES:
                if name.endswith("dir"):
                    os.mkdir(os.path.join(scratch, name))
                else:
                    open(os.path.join(scratch, name), "w").close()
            completed = subprocess.run(["bash", "-c", "\n".join(script)], cwd=scratch,
                                       capture_output=True, text=True, timeout=60)
        self.assertEqual(completed.stderr, "")
        replies = completed.stdout.split("--\n")[1:]
        self.assertEqual(len(replies), len(CASES))
        for (line, expected), reply in zip(CASES, replies):
            with self.subTest(line=line):
                self.assertEqual(sorted(filter(None, reply.split("\n"))), sorted(expected))


def main():
    global SCRIPT
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    options, rest = parser.parse_known_args()
    SCRIPT = os.path.abspath(options.script)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
