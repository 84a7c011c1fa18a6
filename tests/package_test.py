"""The packages `cpack` makes from a build directory: what each holds and
where, Debian's metadata, and lintian's verdict on the .deb.

    package_test.py --build-dir build/default --version 0.1.0

The packages are made afresh in a scratch directory, from the build as it
is; the build directory tells which generators apply.
"""

import argparse
import gzip
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

OPTIONS = None
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LINUX_TREE = {
    "bin/linesort",
    "share/bash-completion/completions/linesort",
    "share/man/man1/linesort.1.gz",
}
# The cluster program, which the tarball holds too; it has a .deb of its own
# (cluster/tests/package_test.py).
CLUSTER_TREE = {"bin/linesort-cluster", "share/man/man1/linesort-cluster.1.gz",
                *(f"share/linesort-cluster/linesort_cluster/{name}.py"
                  for name in ("__init__", "driver", "ranges", "tasks"))}
# Debian's forms of the documents in the .deb, the plain ones elsewhere.
DEB_DOCUMENTS = {"README.md.gz", "changelog.gz", "copyright"}
PLAIN_DOCUMENTS = {"README.md", "LICENSE"}


def read_source(name):
    with open(os.path.join(SOURCE, name), "rb") as handle:
        return handle.read()


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="linesort-packages-")
        config = os.path.join(OPTIONS.build_dir, "CPackConfig.cmake")
        subprocess.run(["cpack", "--config", config, "-B", cls.scratch.name],
                       check=True, stdout=subprocess.DEVNULL)
        cls.windows = os.path.exists(os.path.join(OPTIONS.build_dir, "linesort.exe"))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def package(self, name):
        path = os.path.join(self.scratch.name, name)
        self.assertTrue(os.path.exists(path), f"{name}: not made")
        return path

    def assert_reproducible_gzip(self, data, what):
        # No file name and no time in the header (gzip -n), as Debian wants.
        flags, mtime = data[3], int.from_bytes(data[4:8], "little")
        self.assertEqual((flags & 0x08, mtime), (0, 0), what)

    def test_windows_zip_is_one_flat_folder(self):
        if not self.windows:
            self.skipTest("a Windows build makes the zip")
        top = f"linesort-{OPTIONS.version}-win64/"
        with zipfile.ZipFile(self.package(top[:-1] + ".zip")) as archive:
            files = {name for name in archive.namelist() if not name.endswith("/")}
            self.assertEqual(files, {top + name for name in ("linesort.exe", "README.md", "LICENSE")})
            self.assertEqual(archive.read(top + "LICENSE"), read_source("LICENSE"))

    def test_tarball_holds_the_installed_tree(self):
        if self.windows:
            self.skipTest("a Linux build makes the tarball")
        top = f"linesort-{OPTIONS.version}-Linux/"
        with tarfile.open(self.package(top[:-1] + ".tar.gz")) as archive:
            files = {member.name for member in archive.getmembers() if member.isfile()}
            documents = {"share/doc/linesort/" + name for name in PLAIN_DOCUMENTS}
            self.assertEqual(files, {top + name for name in LINUX_TREE | CLUSTER_TREE | documents})
            self.assertEqual(archive.extractfile(top + "share/doc/linesort/LICENSE").read(),
                             read_source("LICENSE"))

    def test_deb_follows_debian_conventions(self):
        if self.windows:
            self.skipTest("a Linux build makes the .deb")
        deb = self.package(f"linesort_{OPTIONS.version}_amd64.deb")
        with tempfile.TemporaryDirectory(prefix="linesort-deb-") as root:
            subprocess.run(["dpkg-deb", "--extract", deb, root], check=True)
            files = {os.path.relpath(os.path.join(directory, name), root)
                     for directory, _, names in os.walk(root) for name in names}
            documents = {"share/doc/linesort/" + name for name in DEB_DOCUMENTS}
            self.assertEqual(files, {"usr/" + name for name in LINUX_TREE | documents})

            docs = os.path.join(root, "usr/share/doc/linesort")
            for name in ("README.md.gz", "changelog.gz", "../../man/man1/linesort.1.gz"):
                with open(os.path.join(docs, name), "rb") as handle:
                    self.assert_reproducible_gzip(handle.read(), name)
            with gzip.open(os.path.join(docs, "README.md.gz")) as handle:
                self.assertEqual(handle.read(), read_source("README.md"))
            with gzip.open(os.path.join(docs, "changelog.gz"), "rt") as handle:
                self.assertRegex(handle.readline(), rf"^linesort \({re.escape(OPTIONS.version)}\) ",
                                 "the changelog's latest entry is this version")
            with open(os.path.join(docs, "copyright")) as handle:
                copyright = handle.read()
            self.assertTrue(copyright.startswith(
                "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
            self.assertIn("\nLicense: Expat\n", copyright)
            # The licence's own text, in the file's indented form.
            licence = read_source("LICENSE").decode()
            body = licence[licence.index("Permission"):].strip()
            self.assertIn(" " + body.replace("\n\n", "\n.\n").replace("\n", "\n "), copyright)

            program = os.path.join(root, "usr/bin/linesort")
            self.assertEqual(subprocess.run([program, "-h"], capture_output=True).returncode, 0)

        control = subprocess.run(["dpkg-deb", "--field", deb], check=True, capture_output=True,
                                 text=True).stdout
        self.assertIn("\nSection: utils\n", control)
        self.assertIn("\nPriority: optional\n", control)
        self.assertRegex(control, r"\nDescription: \S.*\n \S", "a short and a long description")

        # Information tags may stay; warnings and errors may not.
        verdict = subprocess.run(["lintian", "--info", deb], capture_output=True, text=True)
        findings = [line for line in verdict.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(findings, [], verdict.stdout)
        self.assertIn(verdict.returncode, (0, 1), verdict.stderr)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--version", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
