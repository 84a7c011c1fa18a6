"""The bash completions of linesort and of linesort-cluster, driven the
way bash drives them, and the cluster program's against its own --help.

    completion_test.py --script packaging/bash-completion/linesort \
        [--cluster-script cluster/bash-completion/linesort-cluster \
         --cluster-program cluster/linesort-cluster]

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

OPTIONS = None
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

CLUSTER_OPTIONS = ["-h", "-i", "-o", "-t", "--help", "--scheduler", "--workers", "--linesort",
                   "--scratch", "--phase-times"]
CLUSTER_CASES = [
    ("linesort-cluster ", CLUSTER_OPTIONS),
    ("linesort-cluster -i in.txt -", CLUSTER_OPTIONS),
    ("linesort-cluster --s", ["--scheduler", "--scratch"]),
    # Files for the input, the output and the binary, directories for the
    # scratch, as the next word and after "=".
    ("linesort-cluster -i ", FILES),
    ("linesort-cluster -t -o ex", ["example.txt", "exdir"]),
    ("linesort-cluster --linesort ot", ["other.txt"]),
    ("linesort-cluster --scratch ", ["exdir"]),
    ("linesort-cluster --scratch=ex", ["exdir"]),
    # A beginning that names one long option is that option; one that
    # names two is none, and the program stops there.
    ("linesort-cluster --lin=ex", ["example.txt", "exdir"]),
    ("linesort-cluster --work 4 -o ", FILES),
    ("linesort-cluster --phase-times --sch", ["--scheduler"]),
    ("linesort-cluster --sc ex", []),
    # An address and a count are the user's to type.
    ("linesort-cluster --scheduler ", []),
    ("linesort-cluster --workers=", []),
    # A value that looks like an option is one.
    ("linesort-cluster -i -o ", FILES),
    ("linesort-cluster -- -", []),
    ("linesort-cluster in.txt -", []),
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
    def assert_completes(self, completion, function, cases):
        # One shell for every case: each prints its replies between markers.
        script = [f"source {quote(HELPERS)}", f"source {quote(completion)}"]
        for line, _ in cases:
            words, cword = bash_words(line)
            script += [
                f"COMP_LINE={quote(line)}; COMP_POINT=${{#COMP_LINE}}",
                "COMP_WORDS=(" + " ".join(quote(word) for word in words) + ")",
                f"COMP_CWORD={cword}; COMPREPLY=()",
                f"{function}; echo '--'; printf '%s\\n' \"${{COMPREPLY[@]}}\"",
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
        self.assertEqual(len(replies), len(cases))
        for (line, expected), reply in zip(cases, replies):
            with self.subTest(line=line):
                self.assertEqual(sorted(filter(None, reply.split("\n"))), sorted(expected))

    def test_completes_what_the_program_reads(self):
        self.assert_completes(OPTIONS.script, "_linesort", CASES)

    def need_cluster(self):
        if not OPTIONS.cluster_script:
            self.skipTest("the cluster program comes with the Linux build only")

    def test_completes_what_the_cluster_program_reads(self):
        self.need_cluster()
        self.assert_completes(OPTIONS.cluster_script, "_linesort_cluster", CLUSTER_CASES)

    def test_offers_the_cluster_programs_options_as_its_help_names_them(self):
        # An option added to the program and not to its completion shows
        # here.
        self.need_cluster()
        shown = subprocess.run(["/usr/bin/python3", OPTIONS.cluster_program, "--help"],
                               capture_output=True, text=True, timeout=120)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        named = re.findall(r"^  (-[\w-]+)(?:, (-[\w-]+))?", shown.stdout, re.MULTILINE)
        self.assertEqual(sorted(filter(None, sum(named, ()))), sorted(CLUSTER_OPTIONS))


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--cluster-script", default="")
    parser.add_argument("--cluster-program", default="")
    OPTIONS, rest = parser.parse_known_args()
    for name in ("script", "cluster_script", "cluster_program"):
        if getattr(OPTIONS, name):
            setattr(OPTIONS, name, os.path.abspath(getattr(OPTIONS, name)))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
