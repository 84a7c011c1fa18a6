"""What the tests of the built binary share: a fresh directory for every
test, files in it written and read as exact bytes, the outcome of a run,
the output expected of an input, a skip that CI takes for a failure, and
the command line of a test file."""

import argparse
import os
import shlex
import sys
import tempfile
import unittest


class Run:
    def __init__(self, completed):
        self.status = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr


def reason(code):
    """The system's text for an error number, as messages give it."""
    return os.strerror(code).encode()


def sorted_output(data):
    """What the tool writes for the input `data`: its lines, each without
    its CR LF or LF, sorted by bytes, each followed by CR LF."""
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return b"".join(line + b"\r\n" for line in sorted(line.removesuffix(b"\r") for line in lines))


def main(module, runner=False):
    """Runs the tests of `module` with its BINARY (and, with `runner`, its
    RUNNER, the command that starts the binary) from the command line."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    if runner:
        parser.add_argument("--runner", default="")
    options, rest = parser.parse_known_args()
    module.BINARY = os.path.abspath(options.binary)
    if runner:
        module.RUNNER = shlex.split(options.runner)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


class BinaryTestCase(unittest.TestCase):
    directory_prefix = "linesort-test-"

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory(prefix=self.directory_prefix)
        self.dir = self.directory.name

    def tearDown(self):
        # A test may leave a read-only directory behind.
        for root, directories, _ in os.walk(self.dir):
            for name in directories:
                os.chmod(os.path.join(root, name), 0o755)
        self.directory.cleanup()

    def skip_because(self, reason):
        # CI runs as root with the tools installed, so there a missing
        # ability is a broken set-up, not a reason to skip.
        if os.environ.get("CI") == "true":
            self.fail("cannot run in CI: " + reason)
        self.skipTest(reason)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data, mode=None):
        with open(self.path(name), "wb") as handle:
            handle.write(data)
        if mode is not None:
            os.chmod(self.path(name), mode)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as handle:
            return handle.read()
