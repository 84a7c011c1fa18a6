"""The packages of a release build: what each holds and where, the user
documents in them, the hardening of the program in them, Debian's
metadata, and lintian's verdict on the .deb.

    package_test.py --generator "Unix Makefiles" [--toolchain FILE] --version 0.1.0

The release build and its packages are made afresh in a scratch directory,
with the generator (and, for a cross build, the toolchain file) of the
build under test, never in that build's own tree, which other tests use
meanwhile. The toolchain tells which packages apply.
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
# The cluster program is in none of these: it has a .deb of its own
# (cluster/tests/package_test.py).
# Debian's forms of the documents in the .deb, the plain ones elsewhere.
DEB_DOCUMENTS = {"README.md.gz", "changelog.gz", "copyright"}
PLAIN_DOCUMENTS = {"README.md", "LICENSE"}
# The README's sections for those who build, test or measure linesort and
# its cluster program: the user README leaves them out. Then what would
# betray their material.
BUILDER_SECTIONS = {"Installing", "The cluster program from the source tree", "Performance",
                    "Building", "Tests", "Layout"}
BUILDER_WORDS = ("cmake", "ctest", "cpack", "scripts/", "bench/", "tests/", "build/")
USER_SECTIONS = ("## Usage", "## Using it in scripts and pipes", "## When things go wrong",
                 "### Messages and exit status", "## Sorting on a cluster")


def read_source(name):
    with open(os.path.join(SOURCE, name), "rb") as handle:
        return handle.read()


def user_readme():
    """README.md without its builders' sections, as the packages should
    carry it."""
    kept, keep, fenced = [], True, False
    for line in read_source("README.md").decode().split("\n"):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and line.startswith("## "):
            keep = line[3:] not in BUILDER_SECTIONS
        if keep:
            kept.append(line)
    return "\n".join(kept).rstrip("\n") + "\n"


def anchor(heading):
    """The anchor that a Markdown renderer gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def run_quietly(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{command} failed:\n{done.stdout}")


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="linesort-packages-")
        tree = os.path.join(cls.scratch.name, "build")
        cls.packages = os.path.join(cls.scratch.name, "packages")
        configure = ["cmake", "-S", SOURCE, "-B", tree, "-G", OPTIONS.generator,
                     "-DCMAKE_BUILD_TYPE=Release", "-DLINESORT_BUILD_TESTS=OFF"]
        if OPTIONS.toolchain:
            configure.append("-DCMAKE_TOOLCHAIN_FILE=" + OPTIONS.toolchain)
        run_quietly(configure)
        run_quietly(["cmake", "--build", tree, "-j", "4"])
        run_quietly(["cpack", "--config", os.path.join(tree, "CPackConfig.cmake"),
                     "-B", cls.packages])
        cls.windows = os.path.exists(os.path.join(tree, "linesort.exe"))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def package(self, name):
        path = os.path.join(self.packages, name)
        self.assertTrue(os.path.exists(path), f"{name}: not made")
        return path

    def assert_reproducible_gzip(self, data, what):
        # No file name and no time in the header (gzip -n), as Debian wants.
        flags, mtime = data[3], int.from_bytes(data[4:8], "little")
        self.assertEqual((flags & 0x08, mtime), (0, 0), what)

    def assert_user_readme(self, text):
        """What users need, and nothing of what only builders need."""
        self.assertTrue(text == user_readme(), "the README without its builders' sections")
        for heading in USER_SECTIONS:
            self.assertTrue("\n" + heading + "\n" in text, heading)
        for word in BUILDER_WORDS:
            self.assertFalse(word in text.lower(), word)
        # Links go to its own sections or to the web: the files of the
        # source tree are not installed.
        anchors = {anchor(line.lstrip("#")) for line in text.splitlines() if line.startswith("#")}
        for target in re.findall(r"\]\(([^)]*)\)", text):
            if target.startswith("https://"):
                continue
            self.assertIn(target.removeprefix("#"), anchors if target.startswith("#") else set(),
                          f"link to {target}")

    def assert_hardened_elf(self, program):
        dynamic = subprocess.run(["readelf", "-dW", program], check=True, capture_output=True,
                                 text=True).stdout
        self.assertRegex(dynamic, r"\(FLAGS_1\) +Flags:.* NOW\b", "immediate binding")
        self.assertRegex(dynamic, r"\(FLAGS_1\) +Flags:.* PIE\b", "position-independent")
        headers = subprocess.run(["readelf", "-lW", program], check=True, capture_output=True,
                                 text=True).stdout
        self.assertIn("GNU_RELRO", headers)
        symbols = subprocess.run(["readelf", "--dyn-syms", "-W", program], check=True,
                                 capture_output=True, text=True).stdout
        self.assertIn(" __stack_chk_fail", symbols, "the stack protector")
        self.assertRegex(symbols, r" __\w+_chk\b(?<!__stack_chk)", "checked C library functions")

    def test_windows_zip_is_one_flat_folder_with_text_documents(self):
        if not self.windows:
            self.skipTest("a Windows build makes the zip")
        top = f"linesort-{OPTIONS.version}-win64/"
        with zipfile.ZipFile(self.package(top[:-1] + ".zip")) as archive:
            files = {name for name in archive.namelist() if not name.endswith("/")}
            self.assertEqual(files,
                             {top + name for name in ("linesort.exe", "README.txt", "LICENSE.txt")})
            # Every line ends in CR LF, as Windows' own text files do.
            for name, text in (("LICENSE.txt", read_source("LICENSE")),
                               ("README.txt", user_readme().encode())):
                self.assertEqual(archive.read(top + name), text.replace(b"\n", b"\r\n"), name)
            self.assert_user_readme(archive.read(top + "README.txt").decode().replace("\r\n", "\n"))
            program = archive.read(top + "linesort.exe")
        with tempfile.NamedTemporaryFile(suffix=".exe") as handle:
            handle.write(program)
            handle.flush()
            header = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", handle.name], check=True,
                                    capture_output=True, text=True).stdout
        characteristics = header.split("DllCharacteristics", 1)[1].split("SizeOfStackReserve")[0]
        for flag in ("HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT"):
            self.assertIn(flag, characteristics)

    def test_tarball_holds_the_installed_tree(self):
        if self.windows:
            self.skipTest("a Linux build makes the tarball")
        top = f"linesort-{OPTIONS.version}-Linux/"
        with tarfile.open(self.package(top[:-1] + ".tar.gz")) as archive:
            files = {member.name for member in archive.getmembers() if member.isfile()}
            documents = {"share/doc/linesort/" + name for name in PLAIN_DOCUMENTS}
            self.assertEqual(files, {top + name for name in LINUX_TREE | documents})
            self.assertEqual(archive.extractfile(top + "share/doc/linesort/LICENSE").read(),
                             read_source("LICENSE"))
            self.assert_user_readme(
                archive.extractfile(top + "share/doc/linesort/README.md").read().decode())
            with tempfile.NamedTemporaryFile() as handle:
                handle.write(archive.extractfile(top + "bin/linesort").read())
                handle.flush()
                self.assert_hardened_elf(handle.name)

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
                self.assert_user_readme(handle.read().decode())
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
            self.assert_hardened_elf(program)

        control = subprocess.run(["dpkg-deb", "--field", deb], check=True, capture_output=True,
                                 text=True).stdout
        self.assertIn("\nSection: utils\n", control)
        self.assertIn("\nPriority: optional\n", control)
        self.assertRegex(control, r"\nDescription: \S.*\n \S", "a short and a long description")

        # Information tags may stay; warnings and errors may not.
        verdict = subprocess.run(["lintian", "--info", deb], capture_output=True, text=True)
        findings = [line for line in verdict.stdout.splitlines()
                    if re.match(r"[EW]: ", line) or "hardening-" in line]
        self.assertEqual(findings, [], verdict.stdout)
        self.assertIn(verdict.returncode, (0, 1), verdict.stderr)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--generator", required=True)
    parser.add_argument("--toolchain", default="")
    parser.add_argument("--version", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
