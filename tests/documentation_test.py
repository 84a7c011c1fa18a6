"""The manual page and the README against the program: every message the
sources print is documented in both, in the same words, and the page
renders without a warning.

    documentation_test.py --page build/default/doc/linesort.1
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = ""

# Every message, as the README and the manual page write it (a time stamp
# that the logger puts in front is not part of it), and the string literals
# of the sources that make it. A new message is one line here.
MESSAGES = [
    ("bad flag syntax: ARG", ["bad flag syntax: "]),
    ("flag provided but not defined: -NAME", ["flag provided but not defined: -"]),
    ("flag needs an argument: -NAME", ["flag needs an argument: -"]),
    ('invalid boolean value "VALUE" for -t: parse error',
     ["invalid boolean value ", " for -", ": parse error"]),
    ("[ERR] Invalid Input/Output, Check Arguments !",
     ["[ERR] ", "Invalid Input/Output, Check Arguments !"]),
    ("[ERR] open INPUT: REASON", ["[ERR] ", "open"]),
    ("[ERR] lock INPUT: another linesort run is using the file",
     ["lock", "another linesort run is using the file"]),
    ("[ERR] read INPUT: REASON", ["[ERR] ", "read"]),
    ("[ERR] read INPUT: line N is longer than 65535 bytes", ["line ", " is longer than 65535 bytes"]),
    ("[ERR] read INPUT: out of memory", ["out of memory"]),
    ("[ERR] read INPUT: changed while being read", ["changed while being read"]),
    ("[ERR] open OUTPUT: REASON", ["[ERR] ", "open"]),
    ("[ERR] open OUTPUT: REASON; no room beside it for the copy that a rewrite needs",
     ["[ERR] ", "open", "; no room beside it for the copy that a rewrite needs"]),
    ("[ERR] open OUTPUT: input and output are the same pipe", ["input and output are the same pipe"]),
    ("[ERR] open OUTPUT: the file has no name any more", ["the file has no name any more"]),
    ("[ERR] open temporary file in DIR: REASON", ["[ERR] ", "open", "temporary file in "]),
    ("[ERR] write temporary file in DIR: REASON", ["[ERR] ", "write", "temporary file in "]),
    ("[ERR] read temporary file in DIR: REASON", ["[ERR] ", "read", "temporary file in "]),
    ("[ERR] write OUTPUT: REASON", ["[ERR] ", "write"]),
    ("[ERR] sync OUTPUT: REASON", ["[ERR] ", "sync"]),
    ("[ERR] close OUTPUT: REASON", ["[ERR] ", "close"]),
    ("[ERR] sync OUTPUT: REASON; the file is sorted, but perhaps not yet on the device",
     ["[ERR] ", "sync", "; the file is sorted, but perhaps not yet on the device"]),
    ("[ERR] close OUTPUT: REASON; the file is sorted, but perhaps not yet on the device",
     ["[ERR] ", "close", "; the file is sorted, but perhaps not yet on the device"]),
    ("[ERR] write OUTPUT: REASON; the sorted lines are kept in COPY",
     ["[ERR] ", "write", "; the sorted lines are kept in "]),
    ("[ERR] sync OUTPUT: REASON; the sorted lines are kept in COPY",
     ["[ERR] ", "sync", "; the sorted lines are kept in "]),
    ("[ERR] close OUTPUT: REASON; the sorted lines are kept in COPY",
     ["[ERR] ", "close", "; the sorted lines are kept in "]),
    ("[ERR] sync OUTPUT: REASON. The sorted lines are kept in COPY",
     ["[ERR] ", "sync", "The sorted lines are kept in "]),
    ("[ERR] read COPY: REASON", ["[ERR] ", "read"]),
]

STAMP = "YYYY/MM/DD HH:MM:SS "


def read(*parts):
    with open(os.path.join(SOURCE, *parts), encoding="utf-8") as handle:
        return handle.read()


def string_literals(code):
    """The contents of the C++ string literals in `code`, as written, with
    comments and character literals stepped over."""
    literals = set()
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|\'(?:[^\'\\\n]|\\.)*\'|"((?:[^"\\\n]|\\.)*)"', re.S)
    for match in pattern.finditer(code):
        if match.group(1) is not None:
            literals.add(match.group(1))
    return literals


def program_literals():
    literals = set()
    for directory in ("cli", "sorting", "platform", "text"):
        for path in glob.glob(os.path.join(SOURCE, directory, "*.[ch]*")):
            if not re.search(r"_(test|fuzzer)\.cpp$|fake_system|test_bytes", path):
                literals |= string_literals(read(path))
    return literals


def readme_messages():
    """The messages in the Printed column of the README's table."""
    section = read("README.md").split("### Messages and exit status", 1)[1].split("\n#", 1)[0]
    messages = set()
    for row in re.findall(r"^\|(.*)\|$", section, re.M):
        cells = row.split("|")
        if len(cells) > 1:
            for span in re.findall(r"`([^`]+)`", cells[1]):
                messages.add(span.removeprefix(STAMP))
    return messages


def roff_text(line):
    """The text of one man(7) line: font macros joined, escapes resolved."""
    joined = line
    macro = re.match(r"\.(B|I|BI|IB|BR|RB|IR|RI)\s+(.*)", line)
    if macro:
        arguments = [word.group(2) if word.group(1) is None else word.group(1).replace('""', '"')
                     for word in re.finditer(r'"((?:[^"]|"")*)"|(\S+)', macro.group(2))]
        joined = (" " if len(macro.group(1)) == 1 else "").join(arguments)
    for escape, text in ((r"\-", "-"), (r"\(dq", '"'), (r"\(em", "-"), (r"\e", "\\")):
        joined = joined.replace(escape, text)
    return re.sub(r"\\f[BIRP]", "", joined)


def page_messages():
    """The tags of the DIAGNOSTICS section: the line after each .TP or .TQ."""
    lines = read("doc", "linesort.1.in").split("\n")
    start = lines.index(".SH DIAGNOSTICS")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith(".SH "))
    return {roff_text(lines[i + 1]) for i in range(start, end) if lines[i] in (".TP", ".TQ")}


class DocumentationTest(unittest.TestCase):
    def test_page_renders_without_warnings(self):
        rendered = subprocess.run(["groff", "-man", "-ww", "-z", PAGE], capture_output=True,
                                  text=True)
        self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))

    def test_page_lists_every_message(self):
        self.assertEqual(page_messages(), {text for text, _ in MESSAGES})

    def test_readme_lists_every_message(self):
        self.assertEqual(readme_messages(), {text for text, _ in MESSAGES})

    def test_both_documents_name_the_two_ways_of_sorting_a_file_into_itself_alike(self):
        # "In place" once meant the replacement in one and the rewrite in
        # the other; "replaced" and "rewritten" now say which.
        for name, text in (("README", read("README.md")), ("manual page", read("doc", "linesort.1.in"))):
            with self.subTest(document=name):
                self.assertNotRegex(text, r"(?i)\b(sort|sorted|sorting|rewrite|rewritten|replaced|written) in place")
                self.assertRegex(text, r"\breplaced\b")
                self.assertRegex(text, r"\brewritten\b")

    def test_sources_make_every_message(self):
        literals = program_literals()
        for text, parts in MESSAGES:
            with self.subTest(message=text):
                missing = [part for part in parts if part not in literals]
                self.assertEqual(missing, [], "no such string literal in the sources")


def main():
    global PAGE
    parser = argparse.ArgumentParser()
    parser.add_argument("--page", required=True)
    options, rest = parser.parse_known_args()
    PAGE = options.page
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
