"""A terminal's output is written to the agent as it is escaped: asking for it costs next to
nothing beyond the output the terminal keeps anyway, however many ask at once."""

import json
import unittest

from flood_host import MiB, FloodTest, sanitizer_allowance, HOST

# What each terminal of the scenario writes and keeps: the most a terminal may keep, or half under
# a sanitizer, which escapes several times slower; answers built whole still pass the bound there
# by far.
RETAINED_MIB = 64 if sanitizer_allowance(HOST) == 1 else 32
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


if __name__ == "__main__":
    unittest.main()
