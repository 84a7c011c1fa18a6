"""What the tests of the built binary share: a fresh directory for every
test, files in it written and read as exact bytes, and the outcome of a run."""

import os
import tempfile
import unittest


class Run:
    def __init__(self, completed):
        self.status = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr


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
