"""The file and terminal services when the tree changes under them, the disk is full or descriptors run out."""

import ctypes
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

import syscall_errno
from host_process import HostProcess, host_wrapper
from test_client_services import Peer, internal_error

AT_FDCWD = -100
RENAME_EXCHANGE = 2
_libc = ctypes.CDLL(None, use_errno=True)


class Swapper:
    """Exchanges two entries (a directory and a symbolic link to elsewhere) atomically, over and
    over, on a thread of its own, until stopped; each stays in place whenever the other is moved."""

    def __init__(self, first, second):
        self.names = (os.fsencode(first), os.fsencode(second))
        self.swaps = 0
        self.error = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        first, second = self.names
        while not self._stop.is_set():
            if _libc.renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) != 0:
                self.error = os.strerror(ctypes.get_errno())
                return
            self.swaps += 1

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        if self.swaps % 2:  # put the directory back where it started
            _libc.renameat2(AT_FDCWD, self.names[0], AT_FDCWD, self.names[1], RENAME_EXCHANGE)


class OpenWatch:
    """Names every file opened in one directory (inotify), so that a test sees an open that a later
    check refused as well as one that was used."""

    IN_OPEN = 0x20
    IN_NONBLOCK = 0o4000
    IN_CLOEXEC = 0o2000000

    def __init__(self, test, folder):
        self.fd = _libc.inotify_init1(self.IN_NONBLOCK | self.IN_CLOEXEC)
        test.assertGreaterEqual(self.fd, 0, os.strerror(ctypes.get_errno()))
        test.addCleanup(os.close, self.fd)
        test.assertGreaterEqual(_libc.inotify_add_watch(self.fd, os.fsencode(folder), self.IN_OPEN), 0)

    def opened(self):
        names = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return names
            offset = 0
            while offset < len(data):
                _, _, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
                if name:  # an empty name is the directory itself
                    names.append(name)
                offset += 16 + length


class RaceTest(unittest.TestCase):
    """A directory inside the workspace is swapped again and again with a link to a directory
    outside it while the agent works in that directory: nothing may happen outside."""

    def setUp(self):
        base = os.path.realpath(tempfile.mkdtemp(prefix="workspace-race-"))
        self.addCleanup(shutil.rmtree, base, True)
        self.root = os.path.join(base, "app")
        self.outside = os.path.join(base, "outside")
        self.dir = os.path.join(self.root, "d")
        self.link = os.path.join(self.root, "d-link")
        os.makedirs(self.dir)
        os.mkdir(self.outside)
        os.symlink(self.outside, self.link)
        self.peer = Peer(self, host=self.start_host(), cwd=self.root)

    def start_host(self):
        """The host to race against; None for the built host, started by Peer."""
        return None

    def swapping(self):
        return Swapper(self.dir, self.link)

    def assert_nothing_outside(self, swapper):
        self.assertIsNone(swapper.error)
        self.assertGreater(swapper.swaps, 0, "the race did not run")
        self.assertEqual(sorted(os.listdir(self.outside)), [])

    def answers(self, ids):
        agent = self.peer.agent
        return [agent.expect_response(request_id, any_order=True) for request_id in ids]

    def test_writes_never_create_a_file_outside(self):
        written = 0
        with self.swapping() as swapper:
            for batch in range(10):
                paths = [f"{self.dir}/f{batch}-{i}.txt" for i in range(50)]
                ids = [self.peer.call("fs/write_text_file", path=path, content="x") for path in paths]
                for path, answer in zip(paths, self.answers(ids)):
                    if "result" in answer:
                        self.assertEqual(answer["result"], {})
                        written += 1
                        continue
                    self.assertIn(answer["error"]["data"],
                                  (f"writing {path}", f"path {path} is outside workspace {self.root}"))
        self.assert_nothing_outside(swapper)
        self.assertEqual(len(os.listdir(self.dir)), written)
        self.peer.host.expect_no_event()

    def test_reads_never_open_a_file_outside(self):
        with open(os.path.join(self.outside, "secret.txt"), "w") as secret:
            secret.write("secret")
        with open(os.path.join(self.dir, "secret.txt"), "w") as inside:
            inside.write("inside")
        path = f"{self.dir}/secret.txt"
        watch = OpenWatch(self, self.outside)
        with self.swapping() as swapper:
            for _ in range(10):
                ids = [self.peer.call("fs/read_text_file", path=path) for _ in range(50)]
                for answer in self.answers(ids):
                    if "result" in answer:
                        self.assertEqual(answer["result"], {"content": "inside"})
                    else:
                        self.assertIn(answer["error"]["data"],
                                      (f"reading {path}", f"path {path} is outside workspace {self.root}"))
        self.assertIsNone(swapper.error)
        self.assertGreater(swapper.swaps, 0, "the race did not run")
        self.assertEqual(watch.opened(), [])
        self.peer.host.expect_no_event()

    def test_terminals_never_start_outside(self):
        started = []
        with self.swapping() as swapper:
            for batch in range(10):
                ids = [self.peer.call("terminal/create", command="touch", args=[f"started-{batch}-{i}"], cwd=self.dir)
                       for i in range(20)]
                for answer in self.answers(ids):
                    if "result" in answer:
                        started.append(answer["result"]["terminalId"])
                    else:
                        self.assertIn(answer["error"]["data"], ("starting terminal command `touch`",
                                                                f"path {self.dir} is outside workspace {self.root}"))
        for terminal in started:
            self.assertEqual(self.peer.result("terminal/wait_for_exit", terminalId=terminal), {"exitCode": 0})
        self.assert_nothing_outside(swapper)
        self.assertEqual(len(os.listdir(self.dir)), len(started))
        self.peer.host.expect_no_event()


def limited_host(test, open_files):
    """A host whose descriptors are limited to `open_files` (its agent and terminals inherit the limit)."""
    host = HostProcess(binary=host_wrapper(test, f'ulimit -n {open_files}\nexec "$TESKEL_HOST"'))
    test.addCleanup(host.close)
    return host


class DescriptorLimitTest(unittest.TestCase):
    def test_a_kill_at_the_descriptor_limit_answers_as_it_went(self):
        # Terminals are started until the next one fails; which number of descriptors is then left
        # free depends on the limit, so four neighbouring limits meet every case, none free included.
        for open_files in range(60, 64):
            with self.subTest(open_files=open_files):
                peer = Peer(self, host=limited_host(self, open_files))
                # One kill while descriptors are free: the sanitizer builds check each type once,
                # and that check needs a pipe.
                first = peer.create("sleep", "30")
                self.assertEqual(peer.result("terminal/kill", terminalId=first), {})
                self.assertEqual(peer.result("terminal/release", terminalId=first), {})
                terminals = []
                while True:
                    answer = peer.agent.expect_response(peer.call("terminal/create", command="sleep", args=["30"]))
                    if "error" in answer:
                        self.assertEqual(answer["error"], internal_error("starting terminal command `sleep`"))
                        break
                    terminals.append(answer["result"]["terminalId"])
                    self.assertLess(len(terminals), open_files, "the limit did not apply")
                self.assertTrue(terminals)
                for terminal in reversed(terminals):
                    self.assertEqual(peer.result("terminal/kill", terminalId=terminal), {})
                    self.assertEqual(peer.result("terminal/wait_for_exit", terminalId=terminal), {"signal": "9"})
                # Every descriptor came back: as many terminals start again.
                again = [peer.create("sleep", "30") for _ in terminals]
                for terminal in again:
                    self.assertEqual(peer.result("terminal/release", terminalId=terminal), {})
                peer.host.expect_no_event()


class FullDiskTest(unittest.TestCase):
    def mount_small_tmpfs(self):
        mount_point = tempfile.mkdtemp(prefix="small-disk-")
        self.addCleanup(os.rmdir, mount_point)
        try:
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount_point],
                                     capture_output=True, text=True)
            refusal = mounted.stderr.strip() if mounted.returncode != 0 else None
        except OSError as error:
            refusal = str(error)
        if refusal is not None:
            self.skipTest(f"mounting a 1 MiB tmpfs is not allowed here: {refusal}")
        # Lazy: the agent may still hold the mount as its working directory while it exits.
        self.addCleanup(subprocess.run, ["umount", "-l", mount_point], check=True)
        return mount_point

    def test_a_write_that_does_not_fit_leaves_the_file_byte_for_byte(self):
        root = self.mount_small_tmpfs()
        path = os.path.join(root, "notes.txt")
        original = (bytes(range(32, 127)) * 7000)[:602_000]
        with open(path, "wb") as file:
            file.write(original)
        os.link(path, os.path.join(root, "notes-link.txt"))
        inode = os.stat(path).st_ino
        peer = Peer(self, cwd=root)

        self.assertEqual(peer.error("fs/write_text_file", path=path, content="n" * 2_000_000),
                         internal_error(f"writing {path}"))
        with open(path, "rb") as file:
            self.assertEqual(file.read(), original)

        # Writes that fit still replace the file in place: the same inode, seen through the hard link too.
        for content in ("g" * 800_000, "short", ""):
            with self.subTest(length=len(content)):
                self.assertEqual(peer.result("fs/write_text_file", path=path, content=content), {})
                with open(os.path.join(root, "notes-link.txt"), "rb") as file:
                    self.assertEqual(file.read(), content.encode())
                self.assertEqual(os.stat(path).st_ino, inode)
        peer.host.expect_no_event()

    def test_a_new_file_that_does_not_fit_is_not_left_behind(self):
        root = self.mount_small_tmpfs()
        os.mkdir(os.path.join(root, "src"))
        peer = Peer(self, cwd=root)
        for path in (f"{root}/new.txt", f"{root}/src/new.txt"):
            with self.subTest(path=path):
                self.assertEqual(peer.error("fs/write_text_file", path=path, content="n" * 2_000_000),
                                 internal_error(f"writing {path}"))
                self.assertFalse(os.path.lexists(path))
        self.assertEqual(sorted(os.listdir(root)), ["src"])
        self.assertEqual(os.listdir(os.path.join(root, "src")), [])
        # The space is all there again for a write that fits.
        self.assertEqual(peer.result("fs/write_text_file", path=f"{root}/new.txt", content="f" * 900_000), {})
        self.assertEqual(os.path.getsize(f"{root}/new.txt"), 900_000)
        peer.host.expect_no_event()


def host_with_fallocate_answering(test, error_name):
    """A host whose every fallocate call is answered with `error_name`, as a seccomp filter answers."""
    refusal = syscall_errno.filter_refusal()
    if refusal is not None:
        test.skipTest(refusal)
    host = HostProcess(binary=host_wrapper(
        test, f'exec "{sys.executable}" "{syscall_errno.__file__}" fallocate {error_name} "$TESKEL_HOST"'))
    test.addCleanup(host.close)
    return host


class UnreservedWriteTest(unittest.TestCase):
    """Where space cannot be reserved ahead of a write, the write goes ahead without the reservation;
    where it is refused for lack of space, the write fails and leaves the files as they were."""

    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="unreserved-write-"))
        self.addCleanup(shutil.rmtree, self.root, True)
        self.existing = os.path.join(self.root, "existing.txt")
        with open(self.existing, "w") as file:
            file.write("old content")

    def test_answers_that_reserving_is_not_supported_write_unreserved(self):
        for error_name in ("EOPNOTSUPP", "ENOSYS", "EINVAL", "EPERM"):
            with self.subTest(answer=error_name):
                peer = Peer(self, host=host_with_fallocate_answering(self, error_name), cwd=self.root)
                fresh = os.path.join(self.root, f"new-{error_name}.txt")
                for path, content in ((fresh, "new content"), (self.existing, f"rewritten after {error_name}")):
                    self.assertEqual(peer.result("fs/write_text_file", path=path, content=content), {})
                    with open(path) as file:
                        self.assertEqual(file.read(), content)
                peer.host.expect_no_event()

    def test_no_space_fails_the_write_and_leaves_no_new_file(self):
        peer = Peer(self, host=host_with_fallocate_answering(self, "ENOSPC"), cwd=self.root)
        for path in (os.path.join(self.root, "new.txt"), self.existing):
            with self.subTest(path=path):
                self.assertEqual(peer.error("fs/write_text_file", path=path, content="content"),
                                 internal_error(f"writing {path}"))
        self.assertEqual(os.listdir(self.root), ["existing.txt"])
        with open(self.existing) as file:
            self.assertEqual(file.read(), "old content")
        # Empty content reserves nothing, so it is written.
        self.assertEqual(peer.result("fs/write_text_file", path=self.existing, content=""), {})
        self.assertEqual(os.path.getsize(self.existing), 0)
        peer.host.expect_no_event()


if __name__ == "__main__":
    unittest.main()
