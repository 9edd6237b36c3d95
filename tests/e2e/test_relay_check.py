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
        # Sizes that pass many read and write boundaries of both pipes, yet take seconds under a sanitizer.
        for profile, count in (("text", 20000), ("mixed", 4000)):
            with self.subTest(profile=profile), tempfile.TemporaryDirectory(prefix="relay-check-") as workspace:
                updates, _, _, _ = relay_throughput.run_host(HOST, count, workspace, profile, check=True)
                self.assertEqual(updates, count)


if __name__ == "__main__":
    unittest.main()
