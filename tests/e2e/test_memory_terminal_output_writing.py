"""A terminal that writes on while its output is asked for many times at once: the answers are made
one at a time, each from the output as it is when its turn comes, so they cost one terminal's output
and not one copy of it per answer. Apart from the other terminal output tests, so that ctest runs
both files side by side."""

import json
import unittest

from flood_host import FloodTest, sanitizer_allowance, HOST
from test_memory_terminal_output import bound

# What the terminal keeps: the most a terminal may keep, half under the address sanitizer, and
# little under the thread sanitizer, which escapes the answers ten times slower again.
WRITING_MIB = {1: 64, 1.5: 32}.get(sanitizer_allowance(HOST), 4)


class TerminalWritingOnTest(FloodTest):
    def ask_while_writing(self, asks, retained_mib, release):
        self.connect("terminal-output-writing", asks, retained_mib, release)
        self.host.expect_event("connection_progress", stage="sessions")
        self.host.expect_line({"type": "agent_sessions", "supported": False, "sessions": []})
        done = json.loads(self.wait_for_file("done"))
        self.assertEqual(done, {"answers": list(range(asks)), "wrong": []})
        self.assert_peak_within_bound(bound(1, retained_mib))

    def test_a_terminal_that_writes_on_asked_many_times_at_once_costs_its_output(self):
        # Each answer reads the output as it was when the answer was begun, and a block that the
        # terminal then writes into is copied for it: answers begun one after another cost one copy.
        self.ask_while_writing(16, WRITING_MIB, release=0)

    def test_a_terminal_released_while_answers_wait_for_their_turn(self):
        # As many answers as the host begins at once, one being written and the others waiting for
        # their turn, then a release: it is answered, and so is every answer that was waiting, from
        # the released terminal.
        self.ask_while_writing(4, 4, release=1)


if __name__ == "__main__":
    unittest.main()
