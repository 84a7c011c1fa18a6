"""Attacks on a file sorted into itself, made as another user or another
program would make them, each in a window opened on purpose:

    in_place_attack_test.py --binary build/default/linesort
    in_place_attack_test.py --binary B --command "python3 -m tool --flag"
    in_place_attack_test.py --binary B --include-waiting

Every attack is one case of ATTACKS, driven by one function that is given
the command that sorts (`COMMAND`, the binary by default; `-i F -o F` is
added to it), so another program that sorts a file into itself can be put
through the same table. Calls are made to wait by strace; the owner of the
directory is a user id of its own, without an account, which root can take
for the attacker's steps. Where the machine cannot do a thing the case is
skipped and says why (under CI=true it fails instead).
"""

import argparse
import ctypes
import errno
import glob
import os
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import binary_test_case
from binary_test_case import BinaryTestCase, reason, sorted_output

BINARY = ""
COMMAND: list = []

# The Windows build's rewrite with a failing write, which the end-to-end
# tests run under Wine.
WINDOWS_REWRITE_CASE = "windows_rewrite_with_a_failing_write"
# The cases that need a behaviour the sorting does not have yet, by name;
# each is skipped with the behaviour it waits for.
WAITING: set = set()

CHANGED = b": changed while being read\r\n"
LOCKED = b": another linesort run is using the file\r\n"
NO_ROOM = b"; no room beside it for the copy that a rewrite needs\r\n"
# The calls that windows are opened in, by their number on x86-64, as
# /proc/PID/syscall shows the call a process is stopped in.
CALL_NUMBERS = {"write": 1, "pwrite64": 18, "openat": 257, "renameat2": 316}
# How long a delayed call waits: the window in which a test acts, which it
# enters only once the process is seen stopped in the call.
DELAY_US = 3_000_000
# The owner of the directory that holds the file: not root, and no account
# of the machine's.
OWNER = 4242
RENAME_EXCHANGE = 2


class Case:
    def __init__(self, name, attack, behaviour, needs_root=False):
        self.name = name
        self.attack = attack
        self.behaviour = behaviour
        self.needs_root = needs_root


def exchange_names(first, second):
    """Swaps two names in one step, as renameat2(RENAME_EXCHANGE) does."""
    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd = -100
    if libc.renameat2(at_fdcwd, os.fsencode(first), at_fdcwd, os.fsencode(second),
                      RENAME_EXCHANGE) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code))


def as_owner(step, *arguments):
    """Runs `step(*arguments)` in a child process that has taken the
    owner's user and group ids, and waits for it."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(OWNER)
            os.setuid(OWNER)
            step(*arguments)
            os._exit(0)
        except BaseException:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise AssertionError(f"the owner's step {step.__name__} failed")


class AttackTest(BinaryTestCase):
    directory_prefix = "linesort-attack-"
    # The command that sorts, `-i F -o F` still to come: a subclass may set
    # its own; by default the one given on the command line.
    command: list = []

    def setUp(self):
        super().setUp()
        # The owner acts inside the test's directory.
        os.chmod(self.dir, 0o755)
        if not self.command:
            self.command = COMMAND or [BINARY]

    def need(self, *tools, root=False):
        if root and os.geteuid() != 0:
            self.skip_because("needs root")
        for tool in tools:
            if shutil.which(tool) is None:
                self.skip_because(tool + " is not installed")

    def owned_directory(self):
        """A directory of the owner's with a file of its lines in it."""
        directory = self.path("owned")
        os.mkdir(directory)
        os.chown(directory, OWNER, OWNER)
        return directory

    def sort_into_itself(self, path, wrapper=()):
        return [*wrapper, *self.command, "-i", path, "-o", path]

    def start_traced(self, injections, path, only=None):
        """Starts the command on `path` under strace with `injections`,
        into calls on the file `only` where given; returns the tracer's
        process."""
        tracer = ["strace", "-f", "-o", os.devnull] + (["-P", only] if only else [])
        for injection in injections:
            tracer += ["-e", "inject=" + injection]
        process = subprocess.Popen(self.sort_into_itself(path, tracer), cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE,
                                   env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        self.addCleanup(process.wait)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    @staticmethod
    def descendants(pid):
        found = []
        waiting = [pid]
        while waiting:
            parent = waiting.pop()
            for task in glob.glob(f"/proc/{parent}/task/*/children"):
                try:
                    with open(task) as handle:
                        children = [int(child) for child in handle.read().split()]
                except OSError:
                    continue
                found += children
                waiting += children
        return found

    @staticmethod
    def holds(pid, path):
        """Whether the process has a descriptor on the file `path`."""
        try:
            return any(os.readlink(f"/proc/{pid}/fd/{fd}") == path
                       for fd in os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            return False

    def wait_until_in(self, process, calls, holding=None, on=None):
        """Returns the ID of the process under the tracer that is stopped
        in one of `calls` (a name or several), which a delay or a stop
        holds there: where given, once it holds a descriptor on the file
        `holding`, or when the call's first argument is a descriptor on the
        file `on`. The tracer stops every call for a moment, so a call that
        is made elsewhere too needs its file named."""
        numbers = {str(CALL_NUMBERS[call]) for call in
                   ((calls,) if isinstance(calls, str) else calls)}
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and process.poll() is None:
            for pid in self.descendants(process.pid):
                for task in glob.glob(f"/proc/{pid}/task/*/syscall"):
                    try:
                        with open(task) as handle:
                            fields = handle.read().split()
                        if not fields or fields[0] not in numbers:
                            continue
                        if holding is not None and not self.holds(pid, holding):
                            continue
                        if on is not None and os.readlink(
                                f"/proc/{pid}/fd/{int(fields[1], 16)}") != on:
                            continue
                    except (OSError, ValueError):
                        continue
                    return pid
            time.sleep(0.001)
        self.fail(f"the run never stopped in {calls}")

    def calls_up_to(self, data, call, name):
        """How many calls of `call` a run that sorts `data` in a file
        called `name` into itself makes, up to and with the first that
        names the file itself (not a directory of it): a traced run on a
        copy tells."""
        scratch = tempfile.mkdtemp(prefix="linesort-count-")
        self.addCleanup(shutil.rmtree, scratch)
        path = os.path.join(scratch, name)
        with open(path, "wb") as handle:
            handle.write(data)
        log = os.path.join(scratch, "calls.log")
        completed = subprocess.run(
            self.sort_into_itself(path, ["strace", "-f", "-o", log, "-e", "trace=" + call]),
            capture_output=True, timeout=120, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        self.assertEqual(completed.returncode, 0, completed.stdout)
        with open(log) as handle:
            calls = [line for line in handle if call + "(" in line]
        found = [number for number, line in enumerate(calls, 1)
                 if f'{name}"' in line and "O_DIRECTORY" not in line and "O_PATH" not in line]
        self.assertTrue(found, "".join(calls))
        return found[0]

    def assert_no_copy_lines_elsewhere(self, secret):
        """No file in the test's directory but the secret itself holds its
        lines."""
        for root, _, names in os.walk(self.dir):
            for name in names:
                path = os.path.join(root, name)
                if path == self.path("secret.txt") or not stat.S_ISREG(os.lstat(path).st_mode):
                    continue
                with open(path, "rb") as handle:
                    self.assertNotIn(secret, handle.read(), path)

    def attack(self, case):
        if case.name in WAITING:
            self.skipTest("waits for: " + case.behaviour)
        self.need("strace", root=case.needs_root)
        case.attack(self)


def lines(count, seed=7):
    """`count` distinct lines in an order of their own."""
    return b"".join(b"%08d\n" % ((number * 7919 + seed) % 100_000_000) for number in range(count))


def link_to_a_root_file_right_after_the_open(test):
    # The owner of the directory swaps the file, in the instant after its
    # open, for a symbolic link to a file only root may read; root runs the
    # sort. Whatever the run does, it must not write into the link's target
    # nor copy that file's lines where the owner can read them.
    directory = test.owned_directory()
    original = lines(2000)
    secret = b"secret line of root's\n"
    secret_path = test.write("secret.txt", secret, mode=0o600)
    path = os.path.join(directory, "data.txt")
    with open(path, "wb") as handle:
        handle.write(original)
    os.chown(path, OWNER, OWNER)
    link = os.path.join(directory, ".swap")
    os.symlink(secret_path, link)
    os.lchown(link, OWNER, OWNER)
    when = test.calls_up_to(original, "openat", "data.txt")
    process = test.start_traced([f"openat:delay_exit={DELAY_US}:when={when}"], path)
    test.wait_until_in(process, "openat", holding=path)
    as_owner(exchange_names, link, path)
    stdout, stderr = process.communicate(timeout=120)
    test.assertEqual(stderr, b"")
    test.assertEqual(test.read("secret.txt"), secret)
    status = os.stat(secret_path)
    test.assertEqual((stat.S_IMODE(status.st_mode), status.st_uid), (0o600, 0))
    test.assert_no_copy_lines_elsewhere(secret.rstrip(b"\n"))
    test.assertEqual(os.readlink(path), secret_path)
    if process.returncode == 0:
        # The run sorted the file it opened, which the exchange left under
        # the other name.
        test.assertEqual((stdout, test.read("owned/.swap")), (b"", sorted_output(original)))
    else:
        test.assertEqual((process.returncode, stdout),
                         (1, b"[ERR] read " + path.encode() + CHANGED))
        test.assertEqual(test.read("owned/.swap"), original)


def save_by_rename_right_after_the_open(test):
    # An editor saves the file, in the instant after the run's open, the
    # way `sed -i` does: a new file renamed over the name. Its bytes stay.
    directory = test.owned_directory()
    original = lines(2000)
    saved = b"saved by an editor\n"
    path = os.path.join(directory, "data.txt")
    with open(path, "wb") as handle:
        handle.write(original)
    os.chown(path, OWNER, OWNER)

    def save():
        with open(os.path.join(directory, ".saved"), "wb") as handle:
            handle.write(saved)
        os.rename(os.path.join(directory, ".saved"), path)

    when = test.calls_up_to(original, "openat", "data.txt")
    process = test.start_traced([f"openat:delay_exit={DELAY_US}:when={when}"], path)
    test.wait_until_in(process, "openat", holding=path)
    as_owner(save)
    stdout, stderr = process.communicate(timeout=120)
    test.assertEqual((process.returncode, stdout, stderr),
                     (1, b"[ERR] read " + path.encode() + CHANGED, b""))
    test.assertEqual(test.read("owned/data.txt"), saved)
    test.assertEqual(os.listdir(directory), ["data.txt"])


def second_run_while_the_first_rewrites(test):
    # A file with a second name is rewritten in place. The first run is
    # stopped (as by Ctrl+Z) at its first write to the file; a second run
    # on the same file must not read what the first may have half
    # rewritten, nor wait for it: it fails at once.
    original = lines(300_000)
    path = test.write("data.txt", original)
    os.link(path, test.path("other.txt"))
    # On the file alone: the count would take in the copy's writes too.
    first = test.start_traced(["write,pwrite64:signal=SIGSTOP:when=1"], path, only=path)
    stopped = test.wait_until_in(first, ("write", "pwrite64"), on=path)
    second = subprocess.run(test.sort_into_itself(path), cwd=test.dir, capture_output=True,
                            stdin=subprocess.DEVNULL, timeout=60)
    test.assertEqual((second.returncode, second.stdout, second.stderr),
                     (1, b"[ERR] lock " + path.encode() + LOCKED, b""))
    # The first run was held in that write all along.
    test.assertEqual(test.wait_until_in(first, ("write", "pwrite64"), on=path), stopped)
    os.kill(stopped, signal.SIGCONT)
    stdout, stderr = first.communicate(timeout=120)
    test.assertEqual((first.returncode, stdout, stderr), (0, b"", b""))
    test.assertEqual((test.read("data.txt"), test.read("other.txt")),
                     (sorted_output(original),) * 2)
    test.assertEqual(sorted(os.listdir(test.dir)), ["data.txt", "other.txt"])


def same_size_overwrite_with_times_put_back_before_the_exchange(test):
    # Another program overwrites the file with as many other bytes and
    # puts both its times back, in the instant before the new file takes
    # the name. Only the change time, or a lease, tells.
    original = lines(20_000)
    other = original.replace(b"1", b"7")
    path = test.write("data.txt", original)
    process = test.start_traced([f"renameat2:delay_enter={DELAY_US}:when=1"], path)
    test.wait_until_in(process, "renameat2")
    before = os.stat(path)
    with open(path, "r+b") as handle:
        handle.write(other)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    test.assertEqual(os.stat(path).st_mtime_ns, before.st_mtime_ns)
    stdout, stderr = process.communicate(timeout=120)
    test.assertEqual((process.returncode, stdout, stderr),
                     (1, b"[ERR] read " + path.encode() + CHANGED, b""))
    test.assertEqual(test.read("data.txt"), other)
    test.assertEqual(os.listdir(test.dir), ["data.txt"])


def rewrite_on_a_nearly_full_file_system(test):
    # A file with a second name on an ext4 of its own with less room left
    # than its sorted copy takes. The copy may go nowhere but beside the
    # file (a temporary directory is emptied at boot, and a power cut in
    # the rewrite would leave the file damaged and the copy gone), so the
    # run refuses before the file is touched.
    test.need("mkfs.ext4", "unshare", "mount", root=True)
    image = test.path("disk.img")
    with open(image, "wb") as handle:
        handle.truncate(8 << 20)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", image], check=True, timeout=60,
                   capture_output=True)
    mount = test.path("mount")
    snapshot = test.path("snapshot")
    os.mkdir(mount)
    os.mkdir(snapshot)
    original = lines(30_000)
    source = test.write("source.txt", original)
    # A name of the test's own, so that copies of other runs in the
    # temporary directories are not taken for its own.
    name = "data-" + os.path.basename(test.dir) + ".txt"
    path = os.path.join(mount, name)
    script = r"""
        image=$1 mount=$2 snapshot=$3 source=$4 name=$5; shift 5
        mount -o loop "$image" "$mount" || exit 100
        cd "$mount" || exit 100
        cp "$source" "$name" && ln "$name" other.txt || exit 100
        free=$(( $(stat -f -c '%a*%S' .) ))
        fallocate -l $(( free - $(stat -c %s "$name") / 2 )) filler || exit 100
        "$@" > "$snapshot/stdout" 2> "$snapshot/stderr"
        echo $? > "$snapshot/status"
        ls -A > "$snapshot/listing"
        cp "$name" other.txt "$snapshot/"
    """
    completed = subprocess.run(
        ["unshare", "-m", "sh", "-c", script, "sh", image, mount, snapshot, source, name,
         *test.sort_into_itself(path)], capture_output=True, timeout=120)
    test.assertEqual(completed.returncode, 0, completed.stderr)

    def taken(file):
        with open(os.path.join(snapshot, file), "rb") as handle:
            return handle.read()

    test.assertEqual((taken("status"), taken("stderr")), (b"1\n", b""))
    test.assertEqual(taken("stdout"), b"[ERR] open " + path.encode() + b": " +
                     reason(errno.ENOSPC) + NO_ROOM)
    test.assertEqual((taken(name), taken("other.txt")), (original, original))
    test.assertEqual(sorted(taken("listing").split()),
                     sorted([b"filler", b"lost+found", b"other.txt", name.encode()]))
    elsewhere = [found for directory in {tempfile.gettempdir(), "/tmp", "/dev/shm"}
                 for found in glob.glob(os.path.join(directory, f".{name}*"))]
    test.assertEqual(elsewhere, [])


ATTACKS = [
    Case("link_to_a_root_file_right_after_the_open", link_to_a_root_file_right_after_the_open,
         "the output decided once by the input's handle, not by a fresh look-up of its name",
         needs_root=True),
    Case("save_by_rename_right_after_the_open", save_by_rename_right_after_the_open,
         "the output decided once by the input's handle, not by a fresh look-up of its name",
         needs_root=True),
    Case("second_run_while_the_first_rewrites", second_run_while_the_first_rewrites,
         "a lock that a second run on the same file meets at once"),
    Case("same_size_overwrite_with_times_put_back_before_the_exchange",
         same_size_overwrite_with_times_put_back_before_the_exchange,
         "a lease or a change-time check that covers the instant before the exchange"),
    Case("rewrite_on_a_nearly_full_file_system", rewrite_on_a_nearly_full_file_system,
         "a rewrite's copy kept beside the file only, refused where there is no room",
         needs_root=True),
]

for _case in ATTACKS:
    setattr(AttackTest, "test_" + _case.name, lambda self, case=_case: self.attack(case))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--command", default="")
    # Runs the waiting cases too, to see where a change stands.
    parser.add_argument("--include-waiting", action="store_true")
    options, rest = parser.parse_known_args()
    global COMMAND
    COMMAND = shlex.split(options.command)
    if options.include_waiting:
        WAITING.clear()
    sys.argv[1:] = rest
    binary_test_case.main(sys.modules[__name__])


if __name__ == "__main__":
    main()
