"""The agent's file and terminal requests end to end: the test plays the agent, the built host serves."""

import os
import shutil
import signal
import tempfile
import time
import unittest

from fake_agent_control import FakeAgent, compact, open_new_session
from host_process import HostProcess

SESSION = "session-1"
UNKNOWN_PROGRAM = "no such program"


def internal_error(data):
    return {"code": -32603, "message": "Internal error", "data": data}


def process_state(pid):
    """The state letter of a process ("S", "R", "Z"...), or None once it is gone (reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def kill_quietly(pid):
    """Kills a terminal's `sleep` still running; a pid that names anything else is left alone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            if not cmdline.read().startswith(b"sleep\0"):
                return
        os.kill(pid, signal.SIGKILL)
    except (FileNotFoundError, ProcessLookupError):
        pass


class Peer:
    """A host with one fake agent whose session "session-1" is open; the test speaks as the agent."""

    def __init__(self, test, host=None, cwd=None, connection_id=1):
        self.test = test
        self.agent = FakeAgent(cwd=cwd)
        test.addCleanup(self.agent.close)
        if host is None:
            host = HostProcess()
            test.addCleanup(host.close)
        self.host = host
        self.root = os.path.realpath(self.agent.cwd)
        open_new_session(host, self.agent, connection_id=connection_id, session_id=SESSION)

    def call(self, method, **params):
        return self.agent.request(method, {"sessionId": SESSION, **params})

    def result(self, method, timeout=None, **params):
        return self.agent.expect_result(self.call(method, **params), timeout=timeout)

    def error(self, method, **params):
        return self.agent.expect_error(self.call(method, **params))

    def create(self, command, *args, **fields):
        return self.result("terminal/create", command=command, args=list(args), **fields)["terminalId"]

    def shell(self, script, **fields):
        return self.create("sh", "-c", script, **fields)

    def output(self, terminal_id, timeout=None):
        return self.result("terminal/output", terminalId=terminal_id, timeout=timeout)

    def poll_output(self, terminal_id, until, within=10):
        deadline = time.monotonic() + within
        while True:
            output = self.output(terminal_id)
            if until(output):
                return output
            self.test.assertLess(time.monotonic(), deadline, f"terminal output stayed {output}")
            time.sleep(0.02)

    def started_pid(self, terminal_id):
        """The pid that a terminal running `echo $$; ...` printed first."""
        output = self.poll_output(terminal_id, lambda out: out["output"].endswith("\n"))
        return int(output["output"])


class FileTest(unittest.TestCase):
    def setUp(self):
        self.base = os.path.realpath(tempfile.mkdtemp(prefix="client-services-"))
        self.addCleanup(shutil.rmtree, self.base, True)
        self.root = os.path.join(self.base, "app")
        self.sibling = os.path.join(self.base, "apple")
        self.outside = os.path.join(self.base, "outside")
        for folder in (self.root + "/src", self.sibling, self.outside):
            os.makedirs(folder)
        files = {"app/src/lib.c": b"a\nb\nc", "app/README": b"readme\r\n", "app/crlf.txt": b"x\r\ny\r\n",
                 "app/empty": b"", "app/bad.bin": b"ok\xff\n", "app/target.txt": b"old target",
                 "apple/x": b"sibling", "outside/secret.txt": b"secret"}
        for name, data in files.items():
            with open(os.path.join(self.base, name), "wb") as file:
                file.write(data)
        os.symlink(os.path.join(self.outside, "secret.txt"), os.path.join(self.root, "escape"))
        os.symlink(os.path.join(self.root, "target.txt"), os.path.join(self.root, "link-in"))
        os.symlink(os.path.join(self.root, "nowhere"), os.path.join(self.root, "dangling"))
        os.mkfifo(os.path.join(self.root, "fifo"))

    def host_binary(self):
        """The program started as the host; None for the built host itself."""
        return None

    def connect(self):
        binary = self.host_binary()
        # The host's file-creation mask decides the mode of the files it creates.
        old = os.umask(0o002)
        try:
            host = HostProcess(binary=binary)
        finally:
            os.umask(old)
        self.addCleanup(host.close)
        return Peer(self, host=host, cwd=self.root)

    def read_bytes(self, path):
        with open(path, "rb") as file:
            return file.read()

    def test_reads_select_whole_lines(self):
        peer = self.connect()
        root = self.root
        cases = [
            ({"path": root + "/src/lib.c"}, "a\nb\nc"),
            ({"path": root + "/src/lib.c", "line": 2, "limit": 1}, "b\n"),
            ({"path": root + "/src/lib.c", "line": 3}, "c"),
            ({"path": root + "/src/lib.c", "line": 4}, ""),
            ({"path": root + "/src/lib.c", "limit": 0}, ""),
            ({"path": root + "/src/lib.c", "limit": 2}, "a\nb\n"),
            ({"path": root + "/src/../README"}, "readme\r\n"),
            ({"path": root + "/crlf.txt", "line": 2}, "y\r\n"),
            ({"path": root + "/empty", "line": 1}, ""),
            ({"path": root + "/link-in"}, "old target"),
        ]
        for params, content in cases:
            with self.subTest(**params):
                self.assertEqual(peer.result("fs/read_text_file", **params), {"content": content})
        first = peer.call("fs/read_text_file", path=root + "/src/lib.c", line=2, limit=1)
        self.assertEqual(peer.agent.expect_response(first).raw,
                         compact({"jsonrpc": "2.0", "id": first, "result": {"content": "b\n"}}))
        peer.host.expect_no_event()

    def test_read_failures_answer_the_outermost_message(self):
        peer = self.connect()
        root = self.root
        cases = [
            ({"path": "src/lib.c"}, "ACP filesystem paths must be absolute"),
            ({"path": root + "/missing"}, f"resolving {root}/missing"),
            ({"path": root + "/src/../missing"}, f"resolving {root}/src/../missing"),
            ({"path": self.sibling + "/x"}, f"path {self.sibling}/x is outside workspace {root}"),
            ({"path": root + "/escape"}, f"path {root}/escape is outside workspace {root}"),
            ({"path": root + "/src/../../outside/secret.txt"},
             f"path {root}/src/../../outside/secret.txt is outside workspace {root}"),
            ({"path": root + "/src"}, f"reading {root}/src"),
            ({"path": root + "/src/../bad.bin"}, f"reading {root}/bad.bin"),
            # A fifo is refused rather than read: nothing writes to it, so a read would never end.
            ({"path": root + "/fifo"}, f"reading {root}/fifo"),
            ({"path": root + "/src/lib.c", "line": 0}, "line numbers are 1-based"),
            ({"path": root + "/missing", "line": 0}, f"resolving {root}/missing"),
        ]
        for params, data in cases:
            with self.subTest(**params):
                self.assertEqual(peer.error("fs/read_text_file", **params), internal_error(data))
        asked = peer.call("fs/read_text_file", path="rel")
        self.assertEqual(peer.agent.expect_response(asked).raw, compact({
            "jsonrpc": "2.0", "id": asked,
            "error": {"code": -32603, "message": "Internal error", "data": "ACP filesystem paths must be absolute"}}))
        peer.host.expect_no_event()

    def test_writes_create_truncate_and_follow_links_inside(self):
        peer = self.connect()
        root = self.root
        self.assertEqual(peer.result("fs/write_text_file", path=root + "/new.txt", content="h\u00e9llo\r\nx"), {})
        self.assertEqual(self.read_bytes(root + "/new.txt"), "h\u00e9llo\r\nx".encode())
        self.assertEqual(os.stat(root + "/new.txt").st_mode & 0o7777, 0o664)

        os.chmod(root + "/README", 0o604)
        self.assertEqual(peer.result("fs/write_text_file", path=root + "/README", content="r"), {})
        self.assertEqual(self.read_bytes(root + "/README"), b"r")
        self.assertEqual(os.stat(root + "/README").st_mode & 0o7777, 0o604)

        cases = [(root + "/./dot.txt", root + "/dot.txt", "dot"),
                 (root + "//src/./twice.txt", root + "/src/twice.txt", "twice"),
                 (root + "/link-in", root + "/target.txt", "through the link"),
                 (root + "/src/lib.c", root + "/src/lib.c", "")]
        for path, stored, content in cases:
            with self.subTest(path=path):
                self.assertEqual(peer.result("fs/write_text_file", path=path, content=content), {})
                self.assertEqual(self.read_bytes(stored), content.encode())
        peer.host.expect_no_event()

    def test_write_failures_answer_the_outermost_message_and_touch_nothing(self):
        peer = self.connect()
        root = self.root
        traversal = "ACP write path must be an absolute path without traversal components"
        cases = [
            ("rel.txt", traversal),
            (root + "/src/../x", traversal),
            (root + "/..", traversal),
            (root + "/new/dir/f.txt", f"writing {root}/new/dir/f.txt"),
            (self.sibling + "/x", f"path {self.sibling}/x is outside workspace {root}"),
            (self.sibling + "/y", f"path {self.sibling}/y is outside workspace {root}"),
            (root + "/escape", f"path {root}/escape is outside workspace {root}"),
            (root + "/dangling", f"resolving {root}/dangling"),
            (root, f"writing {root}"),
            (root + "/src", f"writing {root}/src"),
            (root + "/fifo", f"writing {root}/fifo"),
        ]
        for path, data in cases:
            with self.subTest(path=path):
                self.assertEqual(peer.error("fs/write_text_file", path=path, content="changed"), internal_error(data))
        self.assertFalse(os.path.lexists(root + "/x"))
        self.assertFalse(os.path.lexists(root + "/new"))
        self.assertFalse(os.path.lexists(self.sibling + "/y"))
        self.assertFalse(os.path.lexists(root + "/nowhere"))
        self.assertEqual(self.read_bytes(self.sibling + "/x"), b"sibling")
        self.assertEqual(self.read_bytes(self.outside + "/secret.txt"), b"secret")
        # The connection goes on after the failures.
        self.assertEqual(peer.result("fs/read_text_file", path=root + "/src/lib.c", limit=1), {"content": "a\n"})
        peer.host.expect_no_event()


class TerminalTest(unittest.TestCase):
    def test_output_limits_and_exit_codes(self):
        peer = Peer(self)
        cases = [
            # script, outputByteLimit, output kept, truncated, exit code
            ("printf 0123456789AB; exit 3", 10, "23456789AB", True, 3),
            ("printf 0123456789", 10, "0123456789", False, 0),
            ("printf abc", 0, "", True, 0),
            ("printf ''", 0, "", False, 0),
            ("printf err >&2; exit 255", None, "err", False, 255),
            (r"printf '\303\251012345678'", 10, "\ufffd012345678", True, 0),
            (r"printf 'a\377b'", None, "a\ufffdb", False, 0),
        ]
        for script, limit, kept, truncated, code in cases:
            with self.subTest(script=script, limit=limit):
                fields = {} if limit is None else {"outputByteLimit": limit}
                terminal = peer.shell(script, **fields)
                waited = peer.call("terminal/wait_for_exit", terminalId=terminal)
                self.assertEqual(peer.agent.expect_response(waited).raw,
                                 compact({"jsonrpc": "2.0", "id": waited, "result": {"exitCode": code}}))
                expected = {"output": kept, "truncated": truncated, "exitStatus": {"exitCode": code}}
                self.assertEqual(peer.output(terminal), expected)
                # A kill after the exit changes nothing.
                self.assertEqual(peer.result("terminal/kill", terminalId=terminal), {})
                self.assertEqual(peer.output(terminal), expected)
                self.assertEqual(peer.result("terminal/wait_for_exit", terminalId=terminal), {"exitCode": code})
        peer.host.expect_no_event()

    def test_kill_release_and_unknown_terminals(self):
        peer = Peer(self)
        terminal = peer.shell("echo up; exec sleep 30")
        peer.poll_output(terminal, lambda out: out["output"] == "up\n")
        self.assertEqual(peer.output(terminal), {"output": "up\n", "truncated": False})
        self.assertEqual(peer.result("terminal/kill", terminalId=terminal), {})
        self.assertEqual(peer.result("terminal/wait_for_exit", terminalId=terminal), {"signal": "9"})
        killed = {"output": "up\n", "truncated": False, "exitStatus": {"signal": "9"}}
        self.assertEqual(peer.output(terminal), killed)
        self.assertEqual(peer.result("terminal/kill", terminalId=terminal), {})
        self.assertEqual(peer.output(terminal), killed)

        self.assertEqual(peer.result("terminal/release", terminalId=terminal), {})
        methods = ["terminal/output", "terminal/wait_for_exit", "terminal/kill", "terminal/release"]
        for terminal_id in (terminal, "never-issued"):
            for method in methods:
                with self.subTest(method=method, terminal_id=terminal_id):
                    self.assertEqual(peer.error(method, terminalId=terminal_id),
                                     internal_error(f"unknown terminal `{terminal_id}`"))

        # No shell: the whole text is one program name, which is not found; nothing is created.
        self.assertEqual(peer.error("terminal/create", command=UNKNOWN_PROGRAM),
                         internal_error(f"starting terminal command `{UNKNOWN_PROGRAM}`"))
        # A release of a running terminal kills it.
        running = peer.shell("echo $$; exec sleep 30")
        pid = peer.started_pid(running)
        self.assertEqual(peer.result("terminal/release", terminalId=running), {})
        self.assertIsNone(process_state(pid))
        peer.host.expect_no_event()

    def test_a_wait_in_progress_holds_up_neither_output_nor_kill_nor_release(self):
        peer = Peer(self)
        for ender in ("terminal/kill", "terminal/release"):
            with self.subTest(ender=ender):
                terminal = peer.shell("echo up; exec sleep 30")
                peer.poll_output(terminal, lambda out: out["output"] == "up\n")
                waited = peer.call("terminal/wait_for_exit", terminalId=terminal)
                looked = peer.call("terminal/output", terminalId=terminal)
                ended = peer.call(ender, terminalId=terminal)
                # The answers in arrival order: the wait's comes last, after the kill's.
                self.assertEqual([answer.raw for answer in peer.agent.read_messages(3)], [
                    compact({"jsonrpc": "2.0", "id": looked, "result": {"output": "up\n", "truncated": False}}),
                    compact({"jsonrpc": "2.0", "id": ended, "result": {}}),
                    compact({"jsonrpc": "2.0", "id": waited, "result": {"signal": "9"}}),
                ])
        peer.host.expect_no_event()

    def test_a_child_holding_the_pipes_delays_the_exit_status(self):
        peer = Peer(self)
        terminal = peer.shell("sleep 30 & echo $$ $!")
        waited = peer.call("terminal/wait_for_exit", terminalId=terminal)
        output = peer.poll_output(terminal, lambda out: out["output"].endswith("\n"))["output"]
        shell, background = (int(pid) for pid in output.split())
        self.addCleanup(kill_quietly, background)
        # The shell has ended and been reaped; its background sleep still holds the pipes.
        deadline = time.monotonic() + 10
        while process_state(shell) is not None:
            self.assertLess(time.monotonic(), deadline, "the shell did not end")
            time.sleep(0.01)
        self.assertEqual(peer.output(terminal), {"output": output, "truncated": False})
        # Killing the ended shell is no failure and leaves the process that it started alone.
        self.assertEqual(peer.result("terminal/kill", terminalId=terminal), {})
        peer.agent.expect_no_message(within=0.2)
        self.assertIn(process_state(background), ("S", "R"))
        self.assertEqual(peer.output(terminal), {"output": output, "truncated": False})
        # Once the last holder of the pipes ends, the shell's own status is recorded.
        kill_quietly(background)
        self.assertEqual(peer.agent.expect_result(waited), {"exitCode": 0})
        self.assertEqual(peer.output(terminal), {"output": output, "truncated": False, "exitStatus": {"exitCode": 0}})
        peer.host.expect_no_event()

    def test_working_directory_and_environment(self):
        peer = Peer(self)
        root = peer.root
        os.mkdir(root + "/sub")
        script = 'printf "%s|%s|%s" "$A" "$B" "$(pwd -P)"'
        env = [{"name": "A", "value": "1"}, {"name": "B", "value": "x y"}, {"name": "A", "value": "2"}]
        for cwd, shown in ((None, root), (root + "/sub", root + "/sub"), (root + "/sub/..", root)):
            with self.subTest(cwd=cwd):
                fields = {"env": env} if cwd is None else {"env": env, "cwd": cwd}
                terminal = peer.shell(script, **fields)
                peer.result("terminal/wait_for_exit", terminalId=terminal)
                self.assertEqual(peer.output(terminal)["output"], f"2|x y|{shown}")

        outside = tempfile.mkdtemp(prefix="client-services-outside-")
        self.addCleanup(os.rmdir, outside)
        marker = os.path.join(outside, "started")
        cases = [(outside, f"path {outside} is outside workspace {root}"),
                 (root + "/../" + os.path.basename(root) + "x", f"resolving {root}/../{os.path.basename(root)}x"),
                 ("sub", "ACP filesystem paths must be absolute")]
        for cwd, data in cases:
            with self.subTest(cwd=cwd):
                self.assertEqual(peer.error("terminal/create", command="touch", args=[marker], cwd=cwd),
                                 internal_error(data))
        time.sleep(0.3)
        self.assertFalse(os.path.exists(marker), "a refused terminal was started")
        peer.host.expect_no_event()

    def test_an_agent_exit_kills_the_terminals_and_a_disconnect_leaves_them(self):
        # A wait in progress holds up neither end of the connection.
        first = Peer(self)
        terminal = first.shell("echo $$; exec sleep 30")
        pid = first.started_pid(terminal)
        self.addCleanup(kill_quietly, pid)
        first.call("terminal/wait_for_exit", terminalId=terminal)
        first.agent.exit(0)
        first.host.read_until("disconnected")
        self.assertIsNone(process_state(pid), "the terminal outlived its connection")

        second = Peer(self, host=first.host, connection_id=2)
        terminal = second.shell("echo $$; exec sleep 30")
        pid = second.started_pid(terminal)
        self.addCleanup(kill_quietly, pid)
        second.call("terminal/wait_for_exit", terminalId=terminal)
        second.host.send({"type": "disconnect"})
        second.host.expect_line({"type": "disconnected", "connection_id": 2, "reason": "requested"})
        second.agent.wait_gone()
        time.sleep(0.2)
        self.assertIn(process_state(pid), ("S", "R"), "a disconnect is not expected to end the terminals")
        # The host still watches the orphaned terminal: once it ends, it is reaped.
        kill_quietly(pid)
        deadline = time.monotonic() + 10
        while process_state(pid) is not None:
            self.assertLess(time.monotonic(), deadline, f"the ended terminal stays {process_state(pid)}")
            time.sleep(0.02)

    def test_a_flood_of_output_holds_nothing_up(self):
        peer = Peer(self)
        terminal = peer.create("cat", "/dev/zero", outputByteLimit=16)
        flooded = {"output": "\0" * 16, "truncated": True}
        peer.poll_output(terminal, lambda out: out == flooded)
        for round_number in range(20):
            peer.agent.message_chunk(SESSION, f"chunk {round_number}")
            peer.host.expect_line(compact({"type": "session_update", "update": {
                "sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": f"chunk {round_number}"}}}),
                timeout=5)
            self.assertEqual(peer.output(terminal, timeout=5), flooded)
        self.assertEqual(peer.result("terminal/kill", terminalId=terminal, timeout=5), {})
        self.assertEqual(peer.result("terminal/wait_for_exit", terminalId=terminal, timeout=5), {"signal": "9"})
        self.assertEqual(peer.output(terminal), {**flooded, "exitStatus": {"signal": "9"}})
        peer.host.expect_no_event()


if __name__ == "__main__":
    unittest.main()
