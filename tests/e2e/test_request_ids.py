"""The agent's request ids come back in the answers exactly as the agent wrote them."""

import shutil
import tempfile
import unittest

from fake_agent_control import FakeAgent, open_new_session
from host_process import HostProcess

SESSION = "session-1"
INVALID_REQUEST = '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}}'


def error_line(id_text, code, message, data=None):
    tail = "" if data is None else ',"data":"%s"' % data
    return '{"jsonrpc":"2.0","id":%s,"error":{"code":%d,"message":"%s"%s}}' % (id_text, code, message, tail)


class RequestIdsTest(unittest.TestCase):
    def setUp(self):
        self.workspace = tempfile.mkdtemp(prefix="request-ids-")
        self.addCleanup(shutil.rmtree, self.workspace, ignore_errors=True)
        self.host = HostProcess()
        self.addCleanup(self.host.close)
        self.agent = FakeAgent(cwd=self.workspace)
        self.addCleanup(self.agent.close)
        open_new_session(self.host, self.agent, session_id=SESSION)

    def expect_answer(self, line, expected):
        self.agent.send(line)
        self.assertEqual(self.agent.read_message().raw, expected)

    def test_ids_are_answered_as_written(self):
        unknown_method = '{"jsonrpc":"2.0","id":%s,"method":"x/unknown","params":{}}'
        unknown_terminal = ('{"jsonrpc":"2.0","id":%s,"method":"terminal/output","params":{"sessionId":"'
                            + SESSION + '","terminalId":"none"}}')
        # Answered by the connection (no handler serves the method) and by a handler (a failure).
        for id_text in ("7", '"abc"', "null", "123456789012345678901234567890", "-123456789012345678901234567890",
                        "-0", "1.50", "1E2", "2.5e-3", '"\\u0041\\/b"', '"\u00e9"'):
            with self.subTest(id=id_text):
                self.expect_answer(unknown_method % id_text, error_line(id_text, -32601, "Method not found"))
                self.expect_answer(unknown_terminal % id_text,
                                   error_line(id_text, -32603, "Internal error", "unknown terminal `none`"))
        # A number that no double holds: the line does not read, and its id still answers.
        self.expect_answer(unknown_method % "-1e400", error_line("-1e400", -32601, "Method not found"))

    def test_ids_that_are_no_request_ids_get_an_invalid_request_answer_with_a_null_id(self):
        rows = [
            '{"jsonrpc":"2.0","id":{"n":1},"method":"x/unknown","params":{}}',
            '{"jsonrpc":"2.0","id":[1],"method":"terminal/output","params":{"sessionId":"s","terminalId":"t"}}',
            '{"jsonrpc":"2.0","id":true,"method":"x/unknown"}',
            '{"jsonrpc":"2.0","id":false,"method":5}',  # not a message at all, with an id that is none
            '{"jsonrpc":"2.0","id":[1e400],"method":"x/unknown"}',  # a line that does not read
        ]
        for line in rows:
            with self.subTest(line=line):
                self.expect_answer(line, INVALID_REQUEST)
        # The connection goes on.
        self.expect_answer('{"jsonrpc":"2.0","id":9,"method":"x/unknown"}', error_line("9", -32601, "Method not found"))


if __name__ == "__main__":
    unittest.main()
