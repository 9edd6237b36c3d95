"""An extension that reads the host's output late or never: the host goes on working, and the
memory that a backlog took comes back once it is written."""

import json
import os
import subprocess
import threading
import time
import unittest

from fake_agent_control import FakeAgent
from host_process import HOST, DEFAULT_TIMEOUT, HostProcess

SANITIZERS = os.environ.get("TESKEL_SANITIZER", "")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def memory_kib(pid, field):
    """A VmRSS/VmHWM figure of /proc/<pid>/status, in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for process {pid}")


class UnreadStderrTest(unittest.TestCase):
    def test_turn_finishes_while_the_host_stderr_is_never_read(self):
        host = HostProcess(read_stderr=False)
        self.addCleanup(host.close)
        agent = FakeAgent(timeout=max(DEFAULT_TIMEOUT, 60))  # megabytes through a sanitizer build
        self.addCleanup(agent.close)
        host.send(agent.connect_command(session={"mode": "new"}))
        agent.accept()
        agent.handshake()
        agent.new_session("s1")
        host.read_until("session_started")

        # Far more than the host's stderr pipe holds; the agent's write returns only once the host
        # has taken it all from the agent's pipe.
        agent.stderr(("agent noise " * 85 + "\n").encode() * (4 * 1024))
        host.send({"type": "prompt", "text": "hi"})
        host.expect_line({"type": "turn_started", "session_id": "s1"})
        agent.respond(agent.expect_request("session/prompt"), {"stopReason": "end_turn"})
        host.expect_line({"type": "turn_completed", "stop_reason": "end_turn", "usage": None})

        # The exit report still carries the newest 12,288 bytes, whole.
        tail = "".join(f"tail line {n:05d} {'.' * 47}\n" for n in range(12288 // 64))
        self.assertEqual(len(tail), 12288)
        agent.stderr("x" * 5000 + tail)
        agent.exit(3)
        host.expect_line({"type": "error", "connection_id": 1,
                          "message": "ACP agent exited unexpectedly with exit code 3.\n\nAgent output:\n" + tail[:-1]})
        host.expect_line({"type": "disconnected", "connection_id": 1, "reason": "closed"})


class BacklogMemoryTest(unittest.TestCase):
    @unittest.skipIf("address" in SANITIZERS,
                     "the address sanitizer keeps freed memory in its quarantine, and needs more than the bound idle")
    def test_memory_comes_back_once_a_backlog_is_written(self):
        # 200 error events of 1 MB each while nobody reads stdout: the host has to hold them all.
        events, size = 200, 1_000_000
        proc = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.kill)
        self.addCleanup(proc.stdout.close)
        proc.stdin.write((compact({"type": "x" * size}) + "\n").encode() * events)
        proc.stdin.flush()

        lines = []
        reader = threading.Thread(target=lambda: lines.extend(proc.stdout.readline() for _ in range(events)))
        reader.start()
        reader.join(timeout=300)
        self.assertFalse(reader.is_alive(), f"only {len(lines)} of {events} events arrived")
        self.assertTrue(all(len(line) > size for line in lines))
        peak = memory_kib(proc.pid, "VmHWM")
        self.assertGreater(peak, 150 * 1024, "the backlog was never held")

        # Stdin stays open: the host lives on, and has to give the memory back by itself.
        deadline = time.monotonic() + 120
        while (rss := memory_kib(proc.pid, "VmRSS")) >= 64 * 1024 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertLess(rss, 64 * 1024, f"RSS {rss} KiB after the backlog was written (peak {peak} KiB)")
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=DEFAULT_TIMEOUT), 0)


if __name__ == "__main__":
    unittest.main()
