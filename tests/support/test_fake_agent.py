"""The fake agent itself, started directly with its pipes held by the test in the host's place."""

import json
import os
import signal
import subprocess
import time
import unittest

from fake_agent_control import FakeAgent


class Pipes:
    """Starts the fake agent from a FakeAgent's launch fields, as the host would."""

    def __init__(self, agent):
        launch = agent.launch()
        env = dict(os.environ)
        env.update(launch["env"])
        self.proc = subprocess.Popen([launch["command"], *launch["args"]], cwd=launch["cwd"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass


def start(test, **agent_options):
    """Starts a fake agent with its pipes held by `test`; returns (agent, pipes)."""
    agent = FakeAgent(**agent_options)
    test.addCleanup(agent.close)
    pipes = Pipes(agent)
    test.addCleanup(pipes.close)
    agent.accept()
    return agent, pipes


class FakeAgentTest(unittest.TestCase):
    def setUp(self):
        self.agent, self.pipes = start(self)

    def test_hello_reports_the_process(self):
        self.assertEqual(self.agent.pid, self.pipes.proc.pid)
        self.assertEqual(os.path.realpath(self.agent.hello["cwd"]), os.path.realpath(self.agent.cwd))
        self.assertEqual(self.agent.hello["env"]["TESKEL_FAKE_AGENT_SOCKET"], self.agent.socket_path)

    def test_relays_both_ways(self):
        self.pipes.write(b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1}}\n')
        request = self.agent.expect_request("initialize")
        self.assertEqual(request["params"], {"protocolVersion": 1})
        self.assertEqual(request.raw, '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1}}')
        self.agent.respond(request, {"protocolVersion": 1})
        self.assertEqual(self.pipes.proc.stdout.readline(), b'{"jsonrpc":"2.0","id":0,"result":{"protocolVersion":1}}\n')
        self.agent.send_raw(b'partial')
        self.agent.send_raw(b' line\n')
        self.assertEqual(self.pipes.proc.stdout.readline(), b"partial line\n")
        self.agent.message_chunk("s", "h\u00e9")
        self.assertEqual(self.pipes.proc.stdout.readline().decode(),
                         '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":'
                         '{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"h\u00e9"}}}}\n')

    def test_handshake_and_session(self):
        self.pipes.write(b'{"jsonrpc":"2.0","id":"a","method":"initialize","params":{}}\n'
                         b'{"jsonrpc":"2.0","id":"b","method":"session/new","params":{"cwd":"/w","mcpServers":[]}}\n')
        self.agent.handshake(agent_capabilities={"loadSession": True}, agent_info={"name": "fake", "version": "1"})
        self.assertEqual(self.agent.new_session("s1")["params"], {"cwd": "/w", "mcpServers": []})
        self.assertEqual(json.loads(self.pipes.proc.stdout.readline()),
                         {"jsonrpc": "2.0", "id": "a", "result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": True},
                                                                  "agentInfo": {"name": "fake", "version": "1"}}})
        self.assertEqual(json.loads(self.pipes.proc.stdout.readline()), {"jsonrpc": "2.0", "id": "b", "result": {"sessionId": "s1"}})
        permission = self.agent.request_permission("s1", {"toolCallId": "t"}, [])
        self.assertEqual(json.loads(self.pipes.proc.stdout.readline())["id"], permission)

    def test_any_order_keeps_the_others(self):
        self.pipes.write(b'{"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}}\n'
                         b'{"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"cancelled"}}}\n')
        self.assertEqual(self.agent.expect_result(7, any_order=True), {"outcome": {"outcome": "cancelled"}})
        self.agent.expect_notification("session/cancel")
        self.agent.expect_no_message()

    def test_mismatch_names_what_came(self):
        self.pipes.write(b'{"jsonrpc":"2.0","id":1,"method":"session/new","params":{}}\n')
        with self.assertRaisesRegex(AssertionError, "expected: a 'initialize' request"):
            self.agent.expect_request("initialize", timeout=5)

    def test_end_of_stdin_and_a_last_line_without_line_feed(self):
        self.pipes.write(b"tail")
        self.pipes.proc.stdin.close()
        self.assertEqual(self.agent.read_line(), b"tail")
        self.agent.expect_stdin_closed()
        with self.assertRaisesRegex(AssertionError, "closed the agent's stdin"):
            self.agent.read_message()
        # As an SDK agent does, it exits with status 0 once its input has ended.
        self.assertEqual(self.pipes.proc.wait(timeout=10), 0)
        self.agent.wait_gone()

    def test_closing_its_own_stdin_keeps_it_running(self):
        self.agent.close_stdin()
        with self.assertRaises(BrokenPipeError):
            self.pipes.write(b"late\n")
        self.agent.expect_stdin_closed()
        self.agent.sync()
        self.assertIsNone(self.pipes.proc.poll())

    def test_filler_makes_one_long_line(self):
        self.agent.write_filler(200000)
        self.assertEqual(self.pipes.proc.stdout.read(200000), b"x" * 200000)
        self.agent.send_raw(b"\n")
        self.assertEqual(self.pipes.proc.stdout.readline(), b"\n")

    def test_stderr_then_exit_code(self):
        self.agent.stderr("boom\n")
        self.agent.exit(3)
        self.assertEqual(self.pipes.proc.wait(timeout=10), 3)
        self.assertEqual(self.pipes.proc.stderr.read(), b"boom\n")

    def test_kill_by_signal(self):
        self.agent.kill(signal.SIGTERM)
        self.assertEqual(self.pipes.proc.wait(timeout=10), -signal.SIGTERM)

    def test_close_stdout(self):
        self.agent.close_stdout()
        self.assertEqual(self.pipes.proc.stdout.read(), b"")
        self.assertIsNone(self.pipes.proc.poll())

    def test_child_holds_stderr_open_after_exit(self):
        pid = self.agent.spawn_child(seconds=30)
        self.agent.exit(0)
        self.assertEqual(self.pipes.proc.wait(timeout=10), 0)
        self.assertEqual(self.pipes.proc.stdout.read(), b"")
        os.set_blocking(self.pipes.proc.stderr.fileno(), False)
        self.assertIsNone(self.pipes.proc.stderr.read())  # open, nothing written: no end of stream yet
        self.agent.kill_children()
        os.set_blocking(self.pipes.proc.stderr.fileno(), True)
        self.assertEqual(self.pipes.proc.stderr.read(), b"")
        deadline = time.monotonic() + 10
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            time.sleep(0.05)

    def test_closing_the_control_side_ends_the_agent(self):
        self.agent.close()
        self.assertEqual(self.pipes.proc.wait(timeout=10), 0)

    def test_host_killing_the_agent_is_seen(self):
        self.pipes.proc.kill()
        self.agent.wait_gone()
        with self.assertRaisesRegex(AssertionError, "has ended"):
            self.agent.read_line(timeout=5)


class OutlivingFakeAgentTest(unittest.TestCase):
    def test_outlives_the_end_of_its_stdin_until_told_to_exit(self):
        agent, pipes = start(self, outlive_stdin=True)
        pipes.proc.stdin.close()
        agent.expect_stdin_closed()
        agent.sync()
        self.assertIsNone(pipes.proc.poll())
        agent.exit(0)
        self.assertEqual(pipes.proc.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
