"""Agent lines that do not read as what they claim to be: every request whose id reads is answered,
with its id exactly as the agent wrote it."""

import os
import shutil
import tempfile
import unittest

from fake_agent_control import FakeAgent, open_new_session
from host_process import HostProcess

SESSION = "session-1"


INVALID_REQUEST = '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}}'


def error_line(request_id, code, message, data=None):
    tail = "" if data is None else ',"data":"%s"' % data
    return '{"jsonrpc":"2.0","id":%s,"error":{"code":%d,"message":"%s"%s}}' % (request_id, code, message, tail)


class UnreadableMessagesTest(unittest.TestCase):
    def setUp(self):
        self.workspace = tempfile.mkdtemp(prefix="unreadable-")
        self.addCleanup(shutil.rmtree, self.workspace, ignore_errors=True)
        self.host = HostProcess()
        self.addCleanup(self.host.close)
        self.agent = FakeAgent(cwd=self.workspace)
        self.addCleanup(self.agent.close)
        open_new_session(self.host, self.agent, session_id=SESSION)

    def expect_answer(self, line, expected):
        self.agent.send(line)
        self.assertEqual(self.agent.read_message().raw, expected)

    def test_each_request_is_answered_and_the_connection_goes_on(self):
        target = os.path.join(os.path.realpath(self.workspace), "out.txt")
        head = '{"jsonrpc":"2.0","id":%d,"method":'
        cases = [
            # A lone surrogate: well-formed JSON, but no text holds it.
            (head % 1 + '"fs/write_text_file","params":{"sessionId":"%s","path":"%s","content":"a\\ud800"}}'
             % (SESSION, target), error_line(1, -32602, "Invalid params")),
            # A number no double holds.
            (head % 2 + '"fs/read_text_file","params":{"sessionId":"%s","path":"%s","line":1e400}}'
             % (SESSION, target), error_line(2, -32602, "Invalid params")),
            # Bytes that are not UTF-8 inside a string.
            ((head % 3 + '"fs/write_text_file","params":{"sessionId":"%s","path":"%s","content":"\xff"}}'
              % (SESSION, target)).encode("latin-1"), error_line(3, -32602, "Invalid params")),
            (head % 4 + '"terminal/nothing","params":{"x":1e400}}', error_line(4, -32601, "Method not found")),
            # Not JSON: nobody can tell its id.
            (head % 5 + '"fs/read_text_file","params":{', error_line("null", -32700, "Parse error")),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.expect_answer(line, expected)
        self.assertFalse(os.path.exists(target))
        # The connection goes on: a sound request after them is served.
        asked = self.agent.request("fs/write_text_file", {"sessionId": SESSION, "path": target, "content": "ok"})
        self.assertEqual(self.agent.expect_result(asked), {})
        with open(target) as f:
            self.assertEqual(f.read(), "ok")

    def test_a_prompt_answered_with_an_unreadable_result_fails_instead_of_waiting(self):
        self.host.send({"type": "prompt", "text": "hi"})
        self.host.expect_line({"type": "turn_started", "session_id": SESSION})
        prompt = self.agent.expect_request("session/prompt")
        self.agent.send('{"jsonrpc":"2.0","id":%d,"result":{"stopReason":"end_turn","_meta":{"n":1e400}}}' % prompt["id"])
        self.host.expect_line({"type": "error", "message":
                               "prompt failed: invalid answer to session/prompt: it holds a value that cannot be read"})

    def test_ids_are_answered_as_written(self):
        unknown_method = '{"jsonrpc":"2.0","id":%s,"method":"x/unknown","params":{}}'
        unknown_terminal = ('{"jsonrpc":"2.0","id":%s,"method":"terminal/output","params":{"sessionId":"'
                            + SESSION + '","terminalId":"none"}}')
        # Answered by the connection (no handler serves the method) and by a handler (a failure).
        # A number of any size is an id, also one that no double holds or that rounds to zero.
        for id_text in ("7", '"abc"', "null", "123456789012345678901234567890", "-123456789012345678901234567890",
                        "-0", "1.50", "1E2", "2.5e-3", '"\\u0041\\/b"', '"\u00e9"', "1E400", "-1e400",
                        "-1e-400", "1.5E+308"):
            with self.subTest(id=id_text):
                self.expect_answer(unknown_method % id_text, error_line(id_text, -32601, "Method not found"))
                self.expect_answer(unknown_terminal % id_text,
                                   error_line(id_text, -32603, "Internal error", "unknown terminal `none`"))

    def test_ids_that_are_no_request_ids_or_do_not_read_get_an_invalid_request_answer_with_a_null_id(self):
        rows = [
            '{"jsonrpc":"2.0","id":{"n":1},"method":"x/unknown","params":{}}',
            '{"jsonrpc":"2.0","id":[1],"method":"terminal/output","params":{"sessionId":"s","terminalId":"t"}}',
            '{"jsonrpc":"2.0","id":true,"method":"x/unknown"}',
            '{"jsonrpc":"2.0","id":false,"method":5}',  # not a message at all, with an id that is none
            '{"jsonrpc":"2.0","id":[1e400],"method":"x/unknown"}',  # a line that does not read
            # Strings that no text holds: their id cannot be written back.
            '{"jsonrpc":"2.0","id":"\\ud800","method":"terminal/output","params":{"sessionId":"s","terminalId":"t"}}',
            '{"jsonrpc":"2.0","id":"a\\udc00","method":"x/unknown"}',
            b'{"jsonrpc":"2.0","id":"\xff","method":"terminal/output","params":{"sessionId":"s","terminalId":"t"}}',
            b'{"jsonrpc":"2.0","id":"\xc3\x28","method":"x/unknown"}',
        ]
        for line in rows:
            with self.subTest(line=line):
                self.expect_answer(line, INVALID_REQUEST)
        # The connection goes on.
        self.expect_answer('{"jsonrpc":"2.0","id":9,"method":"x/unknown"}', error_line("9", -32601, "Method not found"))


if __name__ == "__main__":
    unittest.main()
