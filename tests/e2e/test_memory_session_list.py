"""A session listing that never ends is ended by what it gathers."""

import unittest

from flood_host import SLOW, FloodTest


class SessionListTest(FloodTest):
    def test_an_endless_session_list_ends_at_a_bound_on_what_it_holds(self):
        self.connect("endless-list", 2000)
        self.host.expect_event("connection_progress", stage="sessions")
        self.host.expect_line({"type": "session_list_error",
                               "message": "agent session/list returned more than 8 MiB of sessions"}, timeout=SLOW)
        self.assert_peak_within_bound()


if __name__ == "__main__":
    unittest.main()
