"""scripts/install-prerequisites.sh against fakes of dpkg-query, apt-get and
sudo: it installs only what is missing, through sudo only when it is not
run as root, and asks for nothing when nothing is missing.

    install_prerequisites_test.py

The non-root cases run as nobody when the test runs as root, and the root
cases need root.
"""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts",
                      "install-prerequisites.sh")
BUILD = ["cmake", "g++", "make"]
ALL = BUILD + ["git", "libgtest-dev", "python3", "dpkg-dev", "g++-mingw-w64-x86-64", "wine",
               "wine64", "googletest", "clang", "clang-format", "libclang-rt-14-dev", "strace",
               "util-linux", "tmux", "lintian", "groff-base", "bash-completion",
               "python3-distributed"]

# Each fake notes how it was called in $LOG; dpkg-query knows as installed
# the packages in $INSTALLED.
FAKES = {
    "dpkg-query": """for package; do :; done
case " $INSTALLED " in *" $package "*) printf 'install ok installed' ;; *) exit 1 ;; esac""",
    "apt-get": 'echo "apt-get $*" >>"$LOG"',
    "sudo": 'echo "sudo $1" >>"$LOG"\nexec "$@"',
}


def install_calls(as_root, packages):
    """What the fakes see of an installation of `packages`."""
    update = ["apt-get update -qq"]
    install = ["apt-get install -y -qq --no-install-recommends " + " ".join(packages)]
    return update + install if as_root else ["sudo apt-get", *update, "sudo env", *install]


class InstallPrerequisitesTest(unittest.TestCase):
    def run_script(self, arguments, installed, as_root, with_sudo=True):
        scratch = tempfile.mkdtemp(prefix="linesort-prerequisites-")
        self.addCleanup(subprocess.run, ["rm", "-rf", scratch])
        os.chmod(scratch, 0o755)
        fakes = os.path.join(scratch, "bin")
        os.mkdir(fakes)
        for name, body in FAKES.items():
            if name == "sudo" and not with_sudo:
                continue
            path = os.path.join(fakes, name)
            with open(path, "w") as handle:
                handle.write("#!/bin/bash\n" + body + "\n")
            os.chmod(path, 0o755)
        # Nothing else of the system's on PATH, a real sudo least of all.
        for tool in ("grep", "env"):
            os.symlink(shutil.which(tool), os.path.join(fakes, tool))
        log = os.path.join(scratch, "log")
        open(log, "w").close()
        os.chmod(log, stat.S_IRUSR | stat.S_IWUSR | stat.S_IRGRP | stat.S_IWGRP | stat.S_IROTH |
                 stat.S_IWOTH)
        # A copy, which the user nobody can read even where the source tree
        # lies in root's home.
        script = shutil.copy(SCRIPT, scratch)
        command = ["/bin/bash", script, *arguments]
        if os.geteuid() == 0 and not as_root:
            command = [shutil.which("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups", *command]
        completed = subprocess.run(command, capture_output=True, text=True, timeout=60, env={
            "PATH": fakes, "LOG": log, "INSTALLED": " ".join(installed)})
        with open(log) as handle:
            calls = handle.read().splitlines()
        return completed, calls

    def test_installs_only_what_is_missing_and_through_sudo_only_when_not_root(self):
        cases = [
            # arguments, missing packages, as root, stdout, the fakes' calls
            ([], [], True, "", []),
            ([], [], False, "", []),
            ([], ["g++", "tmux"], True, "installing: g++ tmux\n",
             install_calls(True, ["g++", "tmux"])),
            ([], ["g++", "tmux"], False, "installing: g++ tmux\n",
             install_calls(False, ["g++", "tmux"])),
            # Only the build's three packages count.
            (["--build-only"], ["tmux"], False, "", []),
            (["--build-only"], ["cmake", "g++", "tmux"], True, "installing: cmake g++\n",
             install_calls(True, ["cmake", "g++"])),
        ]
        for arguments, missing, as_root, stdout, calls in cases:
            with self.subTest(arguments=arguments, missing=missing, as_root=as_root):
                if as_root and os.geteuid() != 0:
                    self.skipTest("needs root")
                installed = [name for name in ALL if name not in missing]
                completed, seen = self.run_script(arguments, installed, as_root)
                self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                                 (0, stdout, ""))
                self.assertEqual(seen, calls)

    def test_without_root_or_sudo_it_says_so_and_installs_nothing(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as another user")
        completed, seen = self.run_script(["--build-only"], [], as_root=False, with_sudo=False)
        self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                         (1, "installing: cmake g++ make\n", "install-prerequisites.sh: run it "
                          "as root, or install sudo, to install these\n"))
        self.assertEqual(seen, [])

    def test_an_unknown_argument_is_refused(self):
        completed, seen = self.run_script(["--all"], [], as_root=os.geteuid() == 0)
        self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                         (2, "", "usage: install-prerequisites.sh [--build-only]\n"))
        self.assertEqual(seen, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
