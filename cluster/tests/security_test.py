"""linesort-cluster run by root on files in directories that another user
owns or watches: nothing of a private file reaches her, and nothing she
puts under a name makes the run write where she points it.

The other user is `nobody`, acted as by a forked child of this test."""

import ctypes
import os
import struct

import cluster_case
from cluster_case import ClusterCase, run_linesort
from fault_test import PATIENCE, TcpCluster, Traced, gated_task, lines, wait_at_gate

NOBODY = 65534
IN_CREATE, IN_MOVED_TO = 0x100, 0x80


def as_nobody(action):
    """Runs `action()` as nobody in a child; gives back what it returns
    (bytes), or raises if it failed."""
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:
        status = 1
        try:
            os.close(reader)
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            os.write(writer, action())
            status = 0
        finally:
            os._exit(status)
    os.close(writer)
    with os.fdopen(reader, "rb") as handle:
        result = handle.read()
    _, status = os.waitpid(child, 0)
    if status != 0:
        raise AssertionError(f"the other user's action failed: {status}")
    return result


class Watcher:
    """Nobody watching `directory` with inotify, who opens every file that
    appears there at once and, at the end, reads all she could open."""

    def __init__(self, directory):
        ready_reader, ready_writer = os.pipe()
        self.stop_reader, self.stop_writer = os.pipe()
        self.result_reader, result_writer = os.pipe()
        self.child = os.fork()
        if self.child == 0:
            try:
                os.close(ready_reader)
                os.close(self.stop_writer)
                os.close(self.result_reader)
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                self._watch(directory, ready_writer, self.stop_reader, result_writer)
            finally:
                os._exit(0)
        os.close(ready_writer)
        os.close(result_writer)
        os.close(self.stop_reader)
        os.read(ready_reader, 1)
        os.close(ready_reader)

    @staticmethod
    def _watch(directory, ready, stop, result):
        import select

        libc = ctypes.CDLL(None, use_errno=True)
        watch = libc.inotify_init1(os.O_CLOEXEC)
        libc.inotify_add_watch(watch, os.fsencode(directory), IN_CREATE | IN_MOVED_TO)
        os.write(ready, b"r")
        held = []
        while True:
            readable = select.select([watch, stop], [], [])[0]
            if watch in readable:
                events = os.read(watch, 65536)
                at = 0
                while at < len(events):
                    _, _, _, length = struct.unpack_from("iIII", events, at)
                    name = events[at + 16:at + 16 + length].rstrip(b"\0")
                    at += 16 + length
                    try:
                        held.append(os.open(os.path.join(os.fsencode(directory), name),
                                            os.O_RDONLY | os.O_NONBLOCK))
                    except OSError:
                        pass
            if stop in readable:
                break
        seen = b""
        for fd in held:
            try:
                seen += os.pread(fd, 1 << 24, 0)
            except OSError:
                pass
        os.write(result, seen)

    def finish(self):
        """Everything she read."""
        os.close(self.stop_writer)
        with os.fdopen(self.result_reader, "rb") as handle:
            seen = handle.read()
        os.waitpid(self.child, 0)
        return seen


class OtherUserTest(ClusterCase):
    def setUp(self):
        super().setUp()
        os.chmod(self.root, 0o755)
        # Her directory, and one of root's that she may not enter.
        self.hers = self.path("hers")
        os.mkdir(self.hers, 0o755)
        os.chown(self.hers, NOBODY, NOBODY)
        self.private = self.path("private")
        os.mkdir(self.private, 0o700)
        self.umask = os.umask(0o022)

    def tearDown(self):
        os.umask(self.umask)
        super().tearDown()

    def secret_file(self, directory, count=3000):
        data = b"".join(b"secret %d\n" % n for n in range(count, 0, -1))
        path = os.path.join(directory, "secret")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as handle:
            handle.write(data)
        return path, data

    def test_a_watcher_of_the_directory_reads_nothing_of_a_private_file_sorted_into_itself(self):
        # Root's 0600 file in root's directory that she may read: each
        # change of a file's permissions waits a second, while she opens
        # whatever appears there.
        shared = self.path("shared")
        os.mkdir(shared, 0o755)
        path, data = self.secret_file(shared)
        watcher = Watcher(shared)
        run = Traced(["fchmod:delay_enter=1000000:when=1..3"], "-i", path, "-o", path)
        status, out, err = run.finish()
        seen = watcher.finish()
        self.assertEqual((status, out, err), (0, b"", b""))
        self.assertTrue(self.read("shared/secret")
                        == run_linesort("-i", path, "-o", "/dev/stdout").stdout)
        self.assertFalse(b"secret" in seen, "she read root's lines")
        state = os.stat(path)
        self.assertEqual((state.st_uid, state.st_mode & 0o777), (0, 0o600))
        self.assert_nothing_left(shared)

    def test_the_input_s_name_exchanged_with_a_link_to_a_private_file_right_after_its_open(self):
        # Her file sorted into itself by root; the instant the program
        # opens something in her directory, she exchanges the file with a
        # link to root's private file.
        mine = os.path.join(self.hers, "F")
        with open(mine, "wb") as handle:
            handle.write(lines(1, 2000))
        os.chown(mine, NOBODY, NOBODY)
        secret, data = self.secret_file(self.private)
        link = os.path.join(self.hers, "link")
        os.symlink(secret, link)
        os.lchown(link, NOBODY, NOBODY)
        mine_before = self.read("hers/F")
        run = Traced(["openat:delay_exit=3000000:when=1"], "-i", mine, "-o", mine,
                     trace=[self.hers, mine])
        run.wait_until_in("openat", holding=(self.hers, mine))
        as_nobody(lambda: _exchange(link, mine))
        status, out, err = run.finish()
        with open(secret, "rb") as handle:
            self.assertTrue(handle.read() == data, "root's file untouched")
        self.assertIn((status, out, err), [
            (0, b"", b""), (1, f"[ERR] read {mine}: changed while being read\r\n".encode(), b"")])
        # Nothing she may read holds a line of root's file.
        for name in os.listdir(self.hers):
            full = os.path.join(self.hers, name)
            if os.path.isfile(full) and not os.path.islink(full):
                with open(full, "rb") as handle:
                    self.assertFalse(b"secret" in handle.read(), name)
        self.assertEqual(self.read("hers/link"), mine_before, "her file, as it was")
        self.assert_nothing_left(self.hers)

    def test_links_put_under_the_run_s_names_over_tcp_are_never_written(self):
        source = self.write("input", lines(2, 20000))
        expected = run_linesort("-i", source, "-o", "/dev/stdout", "-t").stdout
        victim = os.path.join(self.private, "victim")
        with open(victim, "wb") as handle:
            handle.write(b"v" * (len(expected) - 1) + b"\n")
        before = self.read("private/victim")

        def links(directory):
            # Each name the run made in her directory goes aside, and a
            # link to root's file takes its place.
            for name in os.listdir(directory):
                os.rename(os.path.join(directory, name), os.path.join(directory, name + ".moved"))
                os.symlink(victim, os.path.join(directory, name))

        def her_directory(directory):
            # Each directory the run made there goes aside, and one of hers
            # takes its place, with links to root's file under the names
            # that the run's hold.
            for name in os.listdir(directory):
                os.rename(os.path.join(directory, name), os.path.join(directory, name + ".moved"))
                os.mkdir(os.path.join(directory, name), 0o700)
                for inside in ("output", "owner", "input"):
                    os.symlink(victim, os.path.join(directory, name, inside))

        for number, (name, attack) in enumerate((("links", links),
                                                 ("her own directory", her_directory))):
            with self.subTest(name):
                hers = self.path(f"hers-{number}")
                os.mkdir(hers, 0o755)
                os.chown(hers, NOBODY, NOBODY)
                output = os.path.join(hers, "out.txt")
                gate = self.path(f"gate-{number}")
                os.mkdir(gate)
                merging = gated_task(self.path(f"task-{number}"), gate, then=":")
                cluster = TcpCluster(self.root)
                try:
                    run = cluster.sort(cluster_case.OPTIONS.linesort, source, output, env=merging)
                    wait_at_gate(gate, run, "a part to be sorted")
                    as_nobody(lambda: attack(hers) or b"")
                    open(os.path.join(gate, "release"), "w").close()
                    out, err = run.communicate(timeout=PATIENCE)
                finally:
                    cluster.stop()
                self.assertTrue(self.read("private/victim") == before, "root's file untouched")
                self.assertFalse(os.path.islink(output), "out.txt is no link of hers")
                if run.returncode == 0:
                    self.assertEqual(out, b"")
                    self.assertTrue(self.read(f"hers-{number}/out.txt") == expected)
                else:
                    self.assertEqual(run.returncode, 1, err)
                    self.assertRegex(out, rb"^\[ERR\] [^\r\n]+\r\n$")


def _exchange(first, second):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(-100, os.fsencode(first), -100, os.fsencode(second), 2) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")
    return b""


if __name__ == "__main__":
    cluster_case.main()
