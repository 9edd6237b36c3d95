"""Answers an agent does not take wait at a bound; it gets them all once it reads again."""

import json
import os
import unittest

from flood_host import MiB, FloodTest, wait_until_idle


class UnreadAnswersTest(FloodTest):
    def test_answers_the_agent_does_not_take_stop_at_a_bound(self):
        path = os.path.join(self.workspace, "one-mib.txt")
        with open(path, "w") as f:
            f.write("y" * MiB)
        self.connect("unread-reads", path, 300)
        self.host.expect_event("connection_progress", stage="sessions")
        self.host.expect_line({"type": "agent_sessions", "supported": False, "sessions": []})
        self.wait_for_file("sent")
        wait_until_idle(self.host.proc.pid)
        self.assert_peak_within_bound()
        # Once the agent reads again, every request is answered, in full.
        open(os.path.join(self.control, "resume"), "w").close()
        done = json.loads(self.wait_for_file("done"))
        self.assertEqual(done, {"answers": 300, "content_lengths": [MiB]})
        self.assert_peak_within_bound()


if __name__ == "__main__":
    unittest.main()
