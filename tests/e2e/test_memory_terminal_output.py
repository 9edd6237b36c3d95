"""A terminal's output is written to the agent as it is escaped: asking for it costs next to
nothing beyond the output the terminal keeps anyway, however many ask at once."""

import json
import unittest

from flood_host import MiB, FloodTest, sanitizer_allowance, HOST

# What each terminal of the scenario writes and keeps: the most a terminal may keep, or half under
# a sanitizer, which escapes several times slower; answers built whole still pass the bound there
# by far.
RETAINED_MIB = 64 if sanitizer_allowance(HOST) == 1 else 32
# What a terminal that writes on keeps while its output is asked for sixteen times: its answers are
# escaped while the terminal writes, which the thread sanitizer does ten times slower again.
WRITING_MIB = {1: 64, 1.5: 32}.get(sanitizer_allowance(HOST), 4)
# What the answers may cost together beyond the terminals' own output. An answer built whole
# would cost six times its terminal's output (each control byte is six characters of JSON).
ANSWERS_MARGIN = 128 * MiB


def bound(terminals, retained_mib=RETAINED_MIB):
    return (terminals * retained_mib * MiB + ANSWERS_MARGIN) * sanitizer_allowance(HOST)


class TerminalOutputTest(FloodTest):
    def ask(self, terminals, asks):
        self.connect("terminal-output", terminals, asks, RETAINED_MIB)
        self.host.expect_event("connection_progress", stage="sessions")
        self.host.expect_line({"type": "agent_sessions", "supported": False, "sessions": []})
        done = json.loads(self.wait_for_file("done"))
        self.assertEqual(done, {"answers": list(range(terminals * asks)), "whole": True})
        self.assert_peak_within_bound(bound(terminals))

    def test_four_large_terminal_outputs_asked_at_once_cost_their_terminals_output(self):
        self.ask(4, 1)

    def test_one_terminal_output_asked_many_times_at_once_costs_its_output(self):
        self.ask(1, 8)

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
