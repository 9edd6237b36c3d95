"""The agent's stderr on its way through the host's stderr: whole while the extension reads it,
however slowly; dropped only while nothing reads it, and then said so."""

import os
import re
import socket
import threading
import time
import unittest

from fake_agent_control import FakeAgent
from host_process import DEFAULT_TIMEOUT, HostProcess

# Megabytes through a sanitizer build, paced by a slow reader.
SLOW = max(DEFAULT_TIMEOUT, 120)
NOTICE = re.compile(rb"dropped (\d+) bytes of ACP agent stderr while this stream was not read\n")
TAIL = 12288
MARKER = b"-- the next agent --\n"
# How long a sipping reader sips: a host that judges it by whole pages or writes gives up on it
# within two seconds.
SIPPING = 3


def numbered_lines(count):
    """`count` distinct lines of 64 bytes each."""
    return b"".join(b"%07d %s\n" % (n, b"." * 55) for n in range(count))


def exit_report(stderr_bytes, code=3):
    tail = stderr_bytes[-TAIL:].decode().strip()
    return f"ACP agent exited unexpectedly with exit code {code}.\n\nAgent output:\n{tail}"


class StderrReader:
    """Reads the host's stderr on a thread of its own, from start() on: at most `rate` bytes a
    second; or `sips`, (bytes, pause, seconds): that many bytes at a time with a pause after each,
    for that many seconds, then as fast as they come; or as fast as they come."""

    def __init__(self, stream, rate=None, sips=None):
        self._fd = stream.fileno()
        self._rate = rate
        self._sips = sips
        self._data = bytearray()
        self._changed = threading.Condition()

    def start(self):
        threading.Thread(target=self._run, daemon=True).start()

    def _take(self, size):
        chunk = os.read(self._fd, size)
        with self._changed:
            self._data.extend(chunk)
            self._changed.notify_all()
            return chunk, len(self._data)

    def _run(self):
        begun = time.monotonic()
        if self._sips:
            size, pause, seconds = self._sips
            while time.monotonic() < begun + seconds:
                if not self._take(size)[0]:
                    return
                time.sleep(pause)
        while True:
            chunk, total = self._take(16384 if self._rate else 65536)
            if not chunk:
                return
            if self._rate:
                time.sleep(max(0.0, begun + total / self._rate - time.monotonic()))

    def until(self, marker, timeout=SLOW):
        """What was read before `marker`, once it has come."""
        with self._changed:
            if not self._changed.wait_for(lambda: marker in self._data, timeout):
                raise AssertionError(f"no {marker!r} on the host's stderr; {len(self._data)} bytes read")
            return bytes(self._data[:self._data.index(marker)])


class Run:
    """A host whose stderr the test reads itself (`stderr`: a pipe, or a socket as Node gives its
    children), and a fake agent that has connected to it."""

    def __init__(self, test, on_socket=False):
        self.test = test
        if on_socket:
            self.stderr, host_end = socket.socketpair()
            test.addCleanup(self.stderr.close)
            self.host = HostProcess(read_stderr=False, stderr=host_end.fileno())
            host_end.close()
        else:
            self.host = HostProcess(read_stderr=False)
            self.stderr = self.host.proc.stderr
        test.addCleanup(self.host.close)
        self.agent = self.connected_agent()

    def connected_agent(self):
        agent = FakeAgent(timeout=SLOW)
        self.test.addCleanup(agent.close)
        self.host.send(agent.connect_command())
        agent.accept()
        return agent

    def exit_with(self, stderr_bytes):
        """Has the agent exit with code 3 and checks the report, which holds the newest bytes."""
        self.agent.exit(3)
        self.host.read_until("connection_progress")
        self.host.expect_line({"type": "error", "connection_id": 1, "message": exit_report(stderr_bytes)},
                              timeout=SLOW)
        self.host.expect_line({"type": "disconnected", "connection_id": 1, "reason": "closed"})

    def mark_the_end(self):
        """A marker from the next agent: it follows everything that the first one got through."""
        self.connected_agent().stderr(MARKER)


class ReadStderrTest(unittest.TestCase):
    def test_every_byte_reaches_a_reader_however_slow(self):
        # Written at once, far more than the pipes and the host's queue hold together.
        payload = numbered_lines(59_000)
        # A reader that sips frees a page of its pipe, or a write's worth of its socket, only every
        # few seconds, yet it takes bytes all the while: the host waits for it. After a while it
        # reads on at full pace, so that the run stays short.
        for pace in ({"rate": 1_300_000}, {},
                     {"sips": (100, 0.05, SIPPING)}, {"sips": (1000, 0.5, SIPPING)},
                     {"sips": (100, 0.05, SIPPING), "on_socket": True}):
            with self.subTest(**pace):
                run = Run(self, pace.pop("on_socket", False))
                reader = StderrReader(run.stderr, **pace)
                reader.start()
                run.agent.stderr(payload)
                run.exit_with(payload)
                run.mark_the_end()
                out = reader.until(MARKER)
                self.assertEqual(len(out), len(payload), f"{len(out)} of {len(payload)} bytes arrived")
                self.assertEqual(out, payload)

    def test_a_reader_that_stalls_is_told_once_how_much_was_dropped(self):
        run = Run(self)
        reader = StderrReader(run.stderr)
        # Nobody reads: once the host has waited a while for its reader, it drops instead, and the
        # agent's write goes through.
        first = numbered_lines(40_000)
        run.agent.stderr(first)
        reader.start()
        stream = first + b"read again\n"
        run.agent.stderr(stream[len(first):])
        # The exit report keeps the newest bytes whole, dropped or not.
        run.exit_with(stream)
        run.mark_the_end()

        out = reader.until(MARKER)
        notices = list(NOTICE.finditer(out))
        self.assertEqual(len(notices), 1, out[-300:])
        dropped = int(notices[0].group(1))
        self.assertGreater(dropped, 0)
        # The notice starts a line of its own: a line cut by the drop was ended before it. Around
        # it stand the agent's bytes, less exactly the dropped ones.
        before, after = out[:notices[0].start()], out[notices[0].end():]
        self.assertTrue(before.endswith(b"\n"), before[-100:])
        readings = [kept for kept in (before, before[:-1])
                    if stream.startswith(kept) and len(kept) + dropped <= len(stream)
                    and stream[len(kept) + dropped:] == after]
        self.assertEqual(len(readings), 1, (before[-100:], after[:100]))


if __name__ == "__main__":
    unittest.main()
