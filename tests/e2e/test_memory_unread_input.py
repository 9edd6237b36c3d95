"""An agent that writes without ever reading its input cannot make the host hold answers for it;
one that pauses while it reads a large prompt is still reading."""

import base64
import unittest

from fake_agent_control import FakeAgent, open_new_session
from flood_host import MiB, SLOW, FloodTest, held_rss, wait_until_idle

JUNK_BYTES = 40 * 1000 * 1000  # two-byte lines, each answered with a 75-byte parse error
UNREAD_PREFIX = "ACP connection failed: agent is not reading its input: "
# 70 MiB of Base64 text: the prompt's line alone is more than the 64 MiB that may wait unread.
IMAGE_BYTES = 70 * MiB // 4 * 3


class UnreadInputTest(FloodTest):
    def test_an_agent_that_never_reads_is_ended_and_its_answers_freed(self):
        self.connect("unread-junk", JUNK_BYTES)
        self.host.expect_event("connection_progress", stage="sessions")
        self.host.expect_line({"type": "agent_sessions", "supported": False, "sessions": []})
        before = held_rss(self.host.proc.pid)

        error = self.host.expect_event("error", connection_id=1, timeout=SLOW)
        self.assertTrue(error["message"].startswith(UNREAD_PREFIX), error["message"])
        self.host.expect_line({"type": "disconnected", "connection_id": 1, "reason": "closed"})
        self.assert_peak_within_bound()
        wait_until_idle(self.host.proc.pid)
        self.assert_rss_near(before)

        # The host is as usable as before: the next connection opens and relays a turn.
        with FakeAgent() as agent:
            open_new_session(self.host, agent, connection_id=2)
            self.host.send({"type": "prompt", "text": "hi"})
            self.host.expect_line({"type": "turn_started", "session_id": "session-1"})
            prompt = agent.expect_request("session/prompt")
            agent.message_chunk("session-1", "Hello")
            self.host.expect_line('{"type":"session_update","update":{"sessionUpdate":"agent_message_chunk",'
                                  '"content":{"type":"text","text":"Hello"}}}')
            agent.respond(prompt, {"stopReason": "end_turn"})
            self.host.expect_line({"type": "turn_completed", "stop_reason": "end_turn", "usage": None})

    def test_a_prompt_larger_than_the_unread_bound_reaches_an_agent_that_pauses_while_reading_it(self):
        # The agent takes 1 MiB of the prompt's line, then nothing for longer than the host's patience.
        self.connect("paused-prompt", MiB, 1.5, session={"mode": "new"})
        self.host.expect_event("connection_progress", stage="session")
        self.host.expect_line({"type": "session_started", "session_id": "paused-1", "method": "new",
                               "config_options": None, "modes": None})
        image = base64.b64encode(bytes(IMAGE_BYTES)).decode()
        self.host.send({"type": "prompt", "text": "", "images": [{"data": image, "mimeType": "image/png"}]})
        del image
        self.host.expect_line({"type": "turn_started", "session_id": "paused-1"}, timeout=SLOW)
        self.host.expect_line('{"type":"session_update","update":{"sessionUpdate":"agent_message_chunk",'
                              '"content":{"type":"text","text":"image %d"}}}' % (70 * MiB), timeout=SLOW)
        self.host.expect_line({"type": "turn_completed", "stop_reason": "end_turn", "usage": None})


if __name__ == "__main__":
    unittest.main()
