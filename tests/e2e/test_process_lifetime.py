"""The host process as the extension starts and stops it: odd standard streams, a failed start, and
an extension that stops reading."""

import json
import os
import resource
import subprocess
import threading
import time
import unittest

from fake_agent_control import FakeAgent
from host_process import HOST, DEFAULT_TIMEOUT

SANITIZERS = os.environ.get("TESKEL_SANITIZER", "")
NO_COMMAND = {"type": "error", "message": "connect to an ACP agent before sending session commands"}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def start_host(preexec_fn=None, **streams):
    """The host with the given stdin/stdout/stderr (each a pipe unless given); `preexec_fn` runs in
    the child just before the host starts, after the pipes are in place."""
    for name in ("stdin", "stdout", "stderr"):
        streams.setdefault(name, subprocess.PIPE)
    return subprocess.Popen([HOST], preexec_fn=preexec_fn, **streams)


def finish(proc, timeout=DEFAULT_TIMEOUT):
    """Waits for the host to exit; a host that does not is killed and the test fails."""
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError(f"the host did not exit within {timeout}s") from None


def send_until_exit(proc, line, timeout=DEFAULT_TIMEOUT):
    """Sends `line` again and again until the host exits; returns its status."""
    deadline = time.monotonic() + timeout
    while proc.poll() is None:
        if time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            raise AssertionError(f"the host did not exit within {timeout}s")
        try:
            proc.stdin.write(line)
            proc.stdin.flush()
        except BrokenPipeError:
            break
        time.sleep(0.05)
    return proc.wait()


def read_lines(proc, count, timeout=DEFAULT_TIMEOUT):
    """The next `count` lines of the host's stdout, as text without their line feeds."""
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stdout.readline() for _ in range(count)), daemon=True)
    reader.start()
    reader.join(timeout)
    if reader.is_alive():
        raise AssertionError(f"{count} lines expected within {timeout}s, got: {lines}")
    return [line.decode().removesuffix("\n") for line in lines]


def descriptors_once_running(proc, timeout=DEFAULT_TIMEOUT):
    """What the host's descriptors refer to (number -> link text), once its event loop exists."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        fds = {}
        for name in os.listdir(f"/proc/{proc.pid}/fd"):
            try:
                fds[int(name)] = os.readlink(f"/proc/{proc.pid}/fd/{name}")
            except FileNotFoundError:
                pass
        if any("eventpoll" in target for target in fds.values()):
            return fds
        time.sleep(0.05)
    raise AssertionError(f"the host built no event loop within {timeout}s")


def close_in_child(fd):
    return lambda: os.close(fd)


class StopTest(unittest.TestCase):
    def test_exits_when_stdout_is_never_read(self):
        # 400 error events of 1 KB each: far more than the stdout pipe holds, and nobody reads it.
        unknown = {"type": "x" * 1000}
        proc = start_host()
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.stderr.close)
        proc.stdin.write((compact(unknown) + "\n").encode() * 400)
        proc.stdin.close()
        self.assertEqual(finish(proc), 0)
        # What did go out is the events in order, only fewer of them (the last one may be cut).
        written = proc.stdout.read().split(b"\n")[:-1]
        self.assertGreater(len(written), 0)
        self.assertLess(len(written), 400)
        expected = compact({"type": "error", "message": "invalid host command: unknown variant `" + "x" * 1000 + "`"})
        self.assertTrue(all(line.startswith(expected[:-2].encode()) for line in written), written[:1])
        self.assertEqual(proc.stderr.read(), b"")


class ClosedStandardStreamTest(unittest.TestCase):
    """A host started with descriptor 0, 1 or 2 closed must not hand that number to a file of its
    own: the stream behaves as closed."""

    def test_closed_stdin_is_the_end_of_input(self):
        proc = start_host(stdin=None, preexec_fn=close_in_child(0))
        out, err = proc.communicate(timeout=DEFAULT_TIMEOUT)
        self.assertEqual((proc.returncode, out, err), (0, b"", b""))

    def test_closed_stdout_fails_as_output_closed(self):
        proc = start_host(stdout=None, preexec_fn=close_in_child(1))
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.stdin.close)
        self.assertEqual(descriptors_once_running(proc)[1], "/dev/null")
        # The first event fails in the writer; the next one that the loop emits finds the output
        # closed and stops the host, whose last line cannot be written either.
        self.assertEqual(send_until_exit(proc, (compact({"type": "cancel"}) + "\n").encode()), 1)
        self.assertEqual(proc.stderr.read(), b"Error: Bad file descriptor\n")

    def test_closed_stderr_keeps_the_agent_report(self):
        proc = start_host(stderr=None, preexec_fn=close_in_child(2))
        self.addCleanup(proc.stdout.close)
        with FakeAgent() as agent:
            proc.stdin.write((compact(agent.connect_command(session={"mode": "new"})) + "\n").encode())
            proc.stdin.flush()
            agent.accept()
            self.assertEqual(descriptors_once_running(proc)[2], "/dev/null")
            agent.expect_request("initialize")
            agent.stderr("boom\n")
            agent.exit(3)
            self.assertEqual(read_lines(proc, 4), [
                compact({"type": "connecting", "connection_id": 1, "command": agent.command}),
                compact({"type": "connection_progress", "connection_id": 1, "stage": "initialize",
                         "message": "Agent process started. Waiting for the ACP handshake\u2026"}),
                compact({"type": "error", "connection_id": 1,
                         "message": "ACP agent exited unexpectedly with exit code 3.\n\nAgent output:\nboom"}),
                compact({"type": "disconnected", "connection_id": 1, "reason": "closed"}),
            ])
            proc.stdin.close()
            self.assertEqual(finish(proc), 0)


class FailedStartTest(unittest.TestCase):
    @unittest.skipIf("undefined" in SANITIZERS,
                     "the undefined-behaviour sanitizer's type checks need free descriptors of their own")
    def test_no_descriptors_for_the_run_time(self):
        # Room for the dynamic loader's one file at a time, none for the loop's own descriptors.
        def limit_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))
        proc = start_host(preexec_fn=limit_descriptors)
        out, err = proc.communicate((compact({"type": "cancel"}) + "\n").encode(), timeout=DEFAULT_TIMEOUT)
        self.assertNotEqual(proc.returncode, 0)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"Failed building the Runtime: Too many open files\n")


if __name__ == "__main__":
    unittest.main()
