"""The cluster program's own .deb: what it holds and where, what it
depends on, lintian's verdict, and that the installed program finds its
package. Also the manual page, which must render without a warning.

    package_test.py --config build/default/CPackClusterConfig.cmake --version 0.1.0 \
        --page build/default/cluster/linesort-cluster.1
"""

import argparse
import gzip
import os
import re
import subprocess
import sys
import tempfile
import unittest

OPTIONS = None
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULES = sorted(name for name in os.listdir(os.path.join(SOURCE, "linesort_cluster"))
                 if name.endswith(".py") and not name.endswith("_test.py"))


class ClusterPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="linesort-cluster-package-")
        subprocess.run(["cpack", "--config", OPTIONS.config, "-B", cls.scratch.name], check=True,
                       stdout=subprocess.DEVNULL)
        architecture = subprocess.run(["dpkg", "--print-architecture"], check=True,
                                      capture_output=True, text=True).stdout.strip()
        cls.architecture = architecture
        cls.deb = os.path.join(cls.scratch.name,
                               f"linesort-cluster_{OPTIONS.version}_{architecture}.deb")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_deb_holds_the_program_its_package_and_documents(self):
        with tempfile.TemporaryDirectory(prefix="linesort-cluster-deb-") as root:
            subprocess.run(["dpkg-deb", "--extract", self.deb, root], check=True)
            files = {os.path.relpath(os.path.join(directory, name), root)
                     for directory, _, names in os.walk(root) for name in names}
            self.assertEqual(files, {
                "usr/bin/linesort-cluster",
                "usr/libexec/linesort-cluster/linesort-task",
                "usr/share/man/man1/linesort-cluster.1.gz",
                "usr/share/bash-completion/completions/linesort-cluster",
                "usr/share/doc/linesort-cluster/copyright",
                "usr/share/doc/linesort-cluster/changelog.gz",
                *(f"usr/share/linesort-cluster/linesort_cluster/{name}" for name in MODULES),
            })
            with gzip.open(os.path.join(root, "usr/share/doc/linesort-cluster/changelog.gz"),
                           "rt") as handle:
                self.assertRegex(handle.readline(),
                                 rf"^linesort-cluster \({re.escape(OPTIONS.version)}\) ")
            # The installed program finds its package beside itself.
            shown = subprocess.run([os.path.join(root, "usr/bin/linesort-cluster"), "-h"],
                                   capture_output=True, text=True)
            self.assertEqual(shown.returncode, 0, shown.stderr)
            self.assertIn("usage: linesort-cluster", shown.stdout)

    def test_deb_depends_on_dask_linesort_and_the_task_programs_libraries(self):
        fields = subprocess.run(["dpkg-deb", "--field", self.deb], check=True,
                                capture_output=True, text=True).stdout
        control = "\n" + fields
        self.assertIn(f"\nArchitecture: {self.architecture}\n", control)
        depends = re.search(r"\nDepends: (.*)\n", control).group(1).split(", ")
        self.assertEqual(depends[:3], ["python3", "python3-distributed",
                                       f"linesort (= {OPTIONS.version})"])
        self.assertTrue(any(name.startswith("libc6") for name in depends[3:]), depends)
        self.assertRegex(control, r"\nDescription: \S.*\n \S", "a short and a long description")
        verdict = subprocess.run(["lintian", "--info", self.deb], capture_output=True, text=True)
        findings = [line for line in verdict.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(findings, [], verdict.stdout)

    def test_page_renders_without_warnings(self):
        rendered = subprocess.run(["groff", "-man", "-ww", "-z", OPTIONS.page],
                                  capture_output=True, text=True)
        self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--page", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
