"""Wide objects and long lists from outside cost time in proportion to their size.

Each row feeds the host one input so wide that a search per member through the earlier ones takes
minutes, and expects the outcome well within a generous time-out; the rules that such a search
served still hold at that width: a repeated key keeps its first place and takes its last value,
and of two environment entries with one name the later wins."""

import json
import os
import shutil
import tempfile
import unittest

from fake_agent_control import FakeAgent, compact, open_connection, open_new_session
from host_process import HostProcess
from http_fixture import HttpFixture

SESSION = "session-1"
# Well above what the work takes under a sanitizer on a busy machine, far below the minutes that
# a search per member would take.
WIDE_TIMEOUT = 90
WIDE_OBJECT = 400_000  # keys of a wide object
WIDE_LIST = 200_000  # entries of a long env list or map
WIDE_REGISTRY = 300_000  # a registry agent's env: written out, it cost less per entry than the others
# Environments that a child process still receives: the kernel takes about 2 MB of them.
STARTABLE = 60_000


def names(count):
    return [f"V{i:06d}" for i in range(count)]


def env_list(count, repeated):
    """`count` variables, the first one repeated at the end with the value "last"."""
    return [{"name": name, "value": ""} for name in names(count)] + [{"name": repeated, "value": "last"}]


def env_object_text(count):
    """A JSON object of `count` variables whose first name stands again at the end with "last"."""
    return "{" + ",".join(f'"{name}":""' for name in names(count)) + ',"V000000":"last"}'


class WideAgentInputsTest(unittest.TestCase):
    def setUp(self):
        self.workspace = tempfile.mkdtemp(prefix="wide-")
        self.addCleanup(shutil.rmtree, self.workspace, ignore_errors=True)
        self.host = HostProcess()
        self.addCleanup(self.host.close)
        self.agent = FakeAgent(cwd=self.workspace, timeout=WIDE_TIMEOUT)
        self.addCleanup(self.agent.close)
        open_new_session(self.host, self.agent, session_id=SESSION)

    def wide_update_line(self, count):
        """A tool call whose rawInput holds `count` keys, the first one standing again at the end;
        and the event that relays it: the key in its first place, with its last value."""
        keys = ",".join(f'"k{i}":{i}' for i in range(count))
        head = ('{"sessionUpdate":"tool_call","toolCallId":"call-1","title":"Wide","kind":"edit","status":"pending",'
                '"locations":[{"path":"/w/a.py","line":1}],"rawInput":{')
        sent = head + keys + ',"k0":"last"}}'
        relayed = head + '"k0":"last"' + keys[len('"k0":0'):] + "}}"
        line = '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"%s","update":%s}}' % (SESSION, sent)
        return line, '{"type":"session_update","update":%s}' % relayed

    def test_wide_inputs_from_the_agent(self):
        def wide_update():
            line, event = self.wide_update_line(WIDE_OBJECT)
            self.agent.send(line)
            self.host.expect_line(event, timeout=WIDE_TIMEOUT)

        def wide_update_then_disconnect():
            # The host acts on a disconnect that follows a wide update at once, not minutes later.
            line, _ = self.wide_update_line(WIDE_OBJECT)
            self.agent.send(line)
            self.host.send({"type": "disconnect"})
            event = self.host.read_event(timeout=WIDE_TIMEOUT)
            if event["type"] == "session_update":
                event = self.host.read_event(timeout=WIDE_TIMEOUT)
            self.assertEqual(event, {"type": "disconnected", "connection_id": 1, "reason": "requested"})

        def terminal(env, script):
            asked = self.agent.request("terminal/create", {"sessionId": SESSION, "command": "/bin/sh",
                                                           "args": ["-c", script], "env": env})
            return self.agent.expect_response(asked, timeout=WIDE_TIMEOUT)

        def terminal_env_too_wide_to_start():
            # The kernel refuses so large an environment; the refusal comes back at once.
            answer = terminal(env_list(WIDE_LIST, "V000000"), "exit 0")
            self.assertEqual(answer["error"], {"code": -32603, "message": "Internal error",
                                               "data": "starting terminal command `/bin/sh`"})

        def terminal_env_later_entry_wins():
            answer = terminal(env_list(STARTABLE, "V000000"), 'printf %s "$V000000"')
            terminal_id = answer["result"]["terminalId"]
            waited = self.agent.request("terminal/wait_for_exit", {"sessionId": SESSION, "terminalId": terminal_id})
            self.assertEqual(self.agent.expect_result(waited, timeout=WIDE_TIMEOUT), {"exitCode": 0})
            read = self.agent.request("terminal/output", {"sessionId": SESSION, "terminalId": terminal_id})
            self.assertEqual(self.agent.expect_result(read), {"output": "last", "truncated": False,
                                                              "exitStatus": {"exitCode": 0}})

        for row in (wide_update, terminal_env_too_wide_to_start, terminal_env_later_entry_wins,
                    wide_update_then_disconnect):
            with self.subTest(row=row.__name__):
                row()


class WideExtensionInputsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="wide-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)

    def connect_line(self, agent, env_text):
        """The agent's connect command with `env_text` as its "env", written out by hand: a name
        may stand twice in it."""
        launch = agent.launch()
        env = env_text[:-1] + "," + compact(launch["env"])[1:]
        return ('{"type":"connect","command":%s,"args":%s,"cwd":%s,"env":%s,"session":{"mode":"browse"}}'
                % (json.dumps(launch["command"]), compact(launch["args"]), json.dumps(launch["cwd"]), env))

    def test_wide_inputs_from_the_extension(self):
        def connect_env_later_value_wins():
            with HostProcess() as host, FakeAgent(timeout=WIDE_TIMEOUT) as agent:
                host.send(self.connect_line(agent, env_object_text(STARTABLE)))
                hello = agent.accept(timeout=WIDE_TIMEOUT)
                self.assertEqual(hello["env"]["V000000"], "last")
                self.assertEqual(hello["env"][f"V{STARTABLE - 1:06d}"], "")

        def connect_env_too_wide_to_start():
            # The kernel refuses so large an environment; the connection ends at once with its error.
            with HostProcess() as host, FakeAgent(timeout=WIDE_TIMEOUT) as agent:
                host.send(self.connect_line(agent, env_object_text(WIDE_LIST)))
                host.expect_event("connecting", connection_id=1)
                events = host.read_until("disconnected", timeout=WIDE_TIMEOUT)
                self.assertEqual(events[-1], {"type": "disconnected", "connection_id": 1, "reason": "closed"})
                self.assertIn("Argument list too long", events[-2]["message"])

        def registry_env():
            npx = os.path.join(self.bin, "npx")
            with open(npx, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(npx, 0o755)
            storage = os.path.join(self.tmp, "store")
            document = ('{"version":"1","agents":[{"id":"wide","name":"Wide","version":"1.0.0","description":"d",'
                        '"distribution":{"npx":{"package":"wide-pkg","env":%s}}}]}' % env_object_text(WIDE_REGISTRY))
            with HttpFixture() as server, HostProcess(env={"PATH": self.bin}) as host:
                server.route("/registry.json", document)
                host.send({"type": "list_agents", "storage_dir": storage, "registry_url": server.url("/registry.json")})
                host.expect_line('{"type":"catalog_loading"}')
                event = host.expect_event("catalog", timeout=WIDE_TIMEOUT)
            env = event["agents"][0]["launch"]["env"]
            self.assertEqual(len(env), WIDE_REGISTRY + 1)  # and npm_config_cache
            self.assertEqual(env["V000000"], "last")

        for row in (connect_env_later_value_wins, connect_env_too_wide_to_start, registry_env):
            with self.subTest(row=row.__name__):
                row()


if __name__ == "__main__":
    unittest.main()
