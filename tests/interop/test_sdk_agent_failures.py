"""Failures that end a connection, against real peers built on the official SDK's agent side: such an
agent exits with status 0 as soon as the host closes its stdin, and the report must still be the
failure that ended the connection."""

import json
import os
import shutil
import tempfile
import unittest

from host_process import HostProcess

SOURCE_DIR = os.environ.get("TESKEL_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
SCENARIO_AGENT = os.path.join(SOURCE_DIR, "tests", "interop", "scenario_agent.mjs")
EXAMPLE_AGENT = os.path.join(SOURCE_DIR, "examples", "example_agent.mjs")
SDK = os.path.join(SOURCE_DIR, "third_party", "acp-sdk", "node_modules", "@agentclientprotocol", "sdk", "dist", "acp.js")


def driver_failure(chain):
    """What the extension reads when the session driver fails: its chain as a JSON string."""
    return "ACP connection failed: Internal error: " + json.dumps(chain, ensure_ascii=False)


@unittest.skipUnless(shutil.which("node") and os.path.exists(SDK), "node or the ACP SDK is missing (scripts/fetch-acp-sdk.sh)")
class SdkAgentFailureTest(unittest.TestCase):
    def connect(self, script):
        """A host with `script` connected and a new session started; returns the host."""
        cwd = tempfile.mkdtemp(prefix="sdk-failure-")
        self.addCleanup(shutil.rmtree, cwd, True)
        host = HostProcess()
        self.addCleanup(host.close)
        host.send({"type": "connect", "command": "node", "args": [script], "cwd": cwd, "session": {"mode": "new"}})
        host.read_until("session_started")
        return host

    def test_commands_that_end_the_connection(self):
        opening = ["connection_progress", "session_replay_started"]
        not_found = 'Resource not found: unknown-session: {\n  "uri": "unknown-session"\n}'
        cases = [
            # The example agent can neither load nor resume sessions.
            (EXAMPLE_AGENT, {"type": "open_session", "session_id": "earlier"}, opening,
             "agent does not support session/load or session/resume"),
            (SCENARIO_AGENT, {"type": "open_session", "session_id": "unknown-session"}, opening,
             "agent rejected session/new: " + not_found),
            (SCENARIO_AGENT, {"type": "set_config", "config_id": "mode", "value": {"value": "slow"}}, [],
             'agent rejected session configuration change: Invalid params: {\n  "configId": "mode",\n  "value": "slow"\n}'),
            (SCENARIO_AGENT, {"type": "set_config", "config_id": "mode", "value": {"type": "boolean", "value": "slow"}}, [],
             "invalid session configuration value: expected boolean, found string at value"),
            (SCENARIO_AGENT, {"type": "delete_session", "session_id": "unknown-session"}, [],
             "agent rejected session/delete: " + not_found),
        ]
        for script, command, before, chain in cases:
            with self.subTest(agent=os.path.basename(script), command=command):
                host = self.connect(script)
                host.send(command)
                self.assertEqual([host.read_event()["type"] for _ in before], before)
                host.expect_line({"type": "error", "connection_id": 1, "message": driver_failure(chain)})
                host.expect_line({"type": "disconnected", "connection_id": 1, "reason": "closed"})


if __name__ == "__main__":
    unittest.main()
