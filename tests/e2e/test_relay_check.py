"""A long burst of session updates, relayed as the agent sent them: every event carries the very
bytes of its update, through text chunks and mixed traffic (tool calls, diffs, plans) alike."""

import os
import sys
import tempfile
import unittest

from host_process import HOST

sys.path.insert(0, os.path.join(os.environ["TESKEL_SOURCE_DIR"], "bench"))
import relay_throughput  # noqa: E402


class RelayCheckTest(unittest.TestCase):
    def test_every_update_is_relayed_byte_for_byte(self):
        # Sizes that pass many read and write boundaries of both pipes, yet take seconds under a
        # sanitizer; written at once (many messages per read) and a message per write, as SDK agents do.
        for profile, count, writes in (("text", 20000, "burst"), ("mixed", 4000, "burst"), ("text", 5000, "message"),
                                       ("mixed", 2000, "message")):
            with self.subTest(profile=profile, writes=writes), \
                    tempfile.TemporaryDirectory(prefix="relay-check-") as workspace:
                updates, _, _, _ = relay_throughput.run_host(HOST, count, workspace, profile, check=True, writes=writes)
                self.assertEqual(updates, count)


if __name__ == "__main__":
    unittest.main()
