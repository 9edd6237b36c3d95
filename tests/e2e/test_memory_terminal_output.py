"""Large terminal outputs asked for at once are built one at a time, each with one copy."""

import json
import unittest

from flood_host import MiB, FloodTest


class TerminalOutputTest(FloodTest):
    def test_large_terminal_outputs_are_built_one_at_a_time_with_one_copy(self):
        self.connect("terminal-output", 8)
        self.host.expect_event("connection_progress", stage="sessions")
        self.host.expect_line({"type": "agent_sessions", "supported": False, "sessions": []})
        done = json.loads(self.wait_for_file("done"))
        self.assertEqual(done, {"answers": 8, "output_lengths": [64 * MiB]})
        self.assert_peak_within_bound()


if __name__ == "__main__":
    unittest.main()
