"""What the cluster's end-to-end tests share: the two programs under test,
runs of each, and what a run must leave behind.

    TEST.py --program cluster/linesort-cluster --linesort build/default/linesort \
        --task build/default/linesort-task
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import unittest

OPTIONS = None
PYTHON = "/usr/bin/python3"  # Debian's, which sees python3-distributed
# How long a test waits for what it set going before it gives up.
PATIENCE = 120


def wait_for(condition, what):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.05)


def run_cluster(*arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **keywords):
    return subprocess.run([PYTHON, OPTIONS.program, "--linesort", OPTIONS.linesort, *arguments],
                          stdout=stdout, stderr=stderr, timeout=300, **keywords)


def run_linesort(*arguments):
    return subprocess.run([OPTIONS.linesort, *arguments], capture_output=True, timeout=300)


class ClusterCase(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory(prefix="linesort-cluster-test-")
        self.root = self.directory.name

    def tearDown(self):
        self.directory.cleanup()

    def path(self, name):
        return os.path.join(self.root, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as handle:
            handle.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as handle:
            return handle.read()

    def assert_nothing_left(self, *directories):
        """Neither the intermediate parts nor an unfinished output stay."""
        for directory in directories or (self.root,):
            left = [name for name in os.listdir(directory)
                    if "linesort-cluster" in name or ".linesort-dir-" in name]
            self.assertEqual(left, [], f"left in {directory}")


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--linesort", required=True)
    parser.add_argument("--task", required=True)
    OPTIONS, rest = parser.parse_known_args()
    # Every run of the program under test, however started, uses this
    # build's task program, also with a linesort of the test's own.
    os.environ["LINESORT_CLUSTER_TASK"] = os.path.abspath(OPTIONS.task)
    OPTIONS.program = os.path.abspath(OPTIONS.program)
    OPTIONS.linesort = os.path.abspath(OPTIONS.linesort)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
