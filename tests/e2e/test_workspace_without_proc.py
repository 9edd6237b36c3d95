"""The file and terminal services of a host that runs where /proc is not mounted, as in some
sandboxes and minimal containers: the host runs in a mount namespace of its own (private, so
nothing leaks out) whose /proc is covered by an empty file system."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import test_client_services
import test_workspace_hazards
from host_process import HostProcess, host_wrapper
from test_client_services import Peer, internal_error

# The sanitizers' runtimes read /proc themselves (the address sanitizer takes the main thread's
# stack from /proc/self/maps and goes wrong without it), so in their builds only the host's own
# /proc/<pid>/fd is covered: all that the host itself reads there. The shell that covers it execs
# the host, which keeps its pid.
COVERED = "/proc/$$/fd" if os.environ.get("TESKEL_SANITIZER") else "/proc"
HIDE_PROC = f"mount -t tmpfs -o size=16k tmpfs {COVERED}"


def proc_refusal():
    """Why a mount namespace whose /proc/self/fd cannot be read cannot be had here, or None."""
    check = f'{HIDE_PROC} && exec "{sys.executable}" -c "import os; exit(os.path.lexists(\'/proc/self/fd/0\'))"'
    try:
        probe = subprocess.run(["unshare", "--mount", "--fork", "sh", "-c", check],
                               capture_output=True, text=True, timeout=60)
    except OSError as error:
        return str(error)
    if probe.returncode == 0:
        return None
    return f"unshare --mount did not hide /proc/self/fd by covering {COVERED}: {probe.stderr.strip()}"


def host_without_proc(test):
    """A program that starts the built host where /proc/self/fd cannot be read; the test is skipped
    where that cannot be had."""
    refusal = proc_refusal()
    if refusal is not None:
        test.skipTest(refusal)
    return host_wrapper(test, f'exec unshare --mount --fork sh -c \'{HIDE_PROC} && exec "$0"\' "$TESKEL_HOST"')


class FileWithoutProcTest(test_client_services.FileTest):
    """Every read and write case of the file services, served without /proc."""

    def host_binary(self):
        return host_without_proc(self)


class RaceWithoutProcTest(test_workspace_hazards.RaceTest):
    """The swapping races, with where an opened entry lies confirmed without /proc."""

    def start_host(self):
        host = HostProcess(binary=host_without_proc(self))
        self.addCleanup(host.close)
        return host


class TerminalWithoutProcTest(unittest.TestCase):
    def test_terminals_start_in_their_directory_and_only_inside(self):
        base = os.path.realpath(tempfile.mkdtemp(prefix="terminal-without-proc-"))
        self.addCleanup(shutil.rmtree, base, True)
        root = os.path.join(base, "app")
        os.makedirs(os.path.join(root, "src"))
        os.mkdir(os.path.join(base, "outside"))
        os.symlink(os.path.join(base, "outside"), os.path.join(root, "out-link"))
        host = HostProcess(binary=host_without_proc(self))
        self.addCleanup(host.close)
        peer = Peer(self, host=host, cwd=root)

        for cwd, shown in ((None, root), (root + "/src", root + "/src"), (root + "/src/..", root)):
            with self.subTest(cwd=cwd):
                terminal = peer.create("pwd", "-P", **({} if cwd is None else {"cwd": cwd}))
                self.assertEqual(peer.result("terminal/wait_for_exit", terminalId=terminal), {"exitCode": 0})
                self.assertEqual(peer.output(terminal)["output"], f"{shown}\n")
        for cwd in (base + "/outside", root + "/out-link"):
            with self.subTest(cwd=cwd):
                self.assertEqual(peer.error("terminal/create", command="touch", args=["started"], cwd=cwd),
                                 internal_error(f"path {cwd} is outside workspace {root}"))
        self.assertEqual(os.listdir(base + "/outside"), [])
        peer.host.expect_no_event()


if __name__ == "__main__":
    unittest.main()
