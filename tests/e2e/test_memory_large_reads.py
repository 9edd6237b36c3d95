"""A file read costs about what one piece of its answer costs, however large the file."""

import json
import os
import unittest

from flood_host import MiB, FloodTest, sanitizer_allowance, HOST

# Control bytes without a short escape: each becomes six characters of JSON (\u00xx).
CONTROL_BYTES = bytes(b for b in range(1, 32) if b not in b"\b\t\n\f\r")
# Smaller under a sanitizer, which escapes and writes several times slower; whole answers built
# before being written would still take several times the bound there.
FILE_BYTES = (100 if sanitizer_allowance(HOST) == 1 else 32) * MiB
READ_BOUND = 128 * MiB * sanitizer_allowance(HOST)


class LargeReadsTest(FloodTest):
    def test_large_reads_are_written_as_they_are_read(self):
        path = os.path.join(self.workspace, "control.bin")
        with open(path, "wb") as f:
            block = CONTROL_BYTES * (MiB // len(CONTROL_BYTES) + 1)
            for _ in range(FILE_BYTES // MiB):
                f.write(block[:MiB])
        self.connect("big-reads", path, 4)
        self.host.expect_event("connection_progress", stage="sessions")
        self.host.expect_line({"type": "agent_sessions", "supported": False, "sessions": []})
        done = json.loads(self.wait_for_file("done"))
        self.assertEqual(done, {"answers": [0, 1, 2, 3], "whole": True})
        self.assert_peak_within_bound(READ_BOUND)


if __name__ == "__main__":
    unittest.main()
