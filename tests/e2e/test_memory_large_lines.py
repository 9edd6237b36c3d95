"""Lines of a hundred megabytes, from the agent or to it, leave no memory held behind them."""

import base64
import os
import sys
import unittest

from flood_host import HOST, SLOW, FloodTest, MiB, held_rss, peak_rss, sanitizer_allowance, wait_until_idle

LINE_MIB = 100
IMAGE_BYTES = 48 * MiB  # 64 MiB of Base64 text in one prompt line
# What the host may hold after a large line beyond what it held before the first: about 32 MiB in
# all for a plain build. The sanitizers' own memory is part of the start, and grows by their factor.
HELD_GROWTH_BOUND = 20 * MiB * sanitizer_allowance(HOST)
END_TURN = {"type": "turn_completed", "stop_reason": "end_turn", "usage": None}


class LargeLinesTest(FloodTest):
    def start_session(self, connection_id):
        self.host.expect_line({"type": "connection_progress", "connection_id": connection_id, "stage": "session",
                               "message": "ACP connected. Creating a new session\u2026"})
        self.host.expect_line({"type": "session_started", "session_id": "large-1", "method": "new",
                               "config_options": None, "modes": None})

    def start_turn(self, prompt, chunks):
        """Sends a prompt and reads the agent's chunks: a length, or the exact text."""
        self.host.send({"type": "prompt", **prompt})
        self.host.expect_line({"type": "turn_started", "session_id": "large-1"})
        for chunk in chunks:
            event = self.host.read_event(timeout=SLOW)
            self.assertEqual(event["type"], "session_update")
            text = event["update"]["content"]["text"]
            self.assertEqual(len(text) if isinstance(chunk, int) else text, chunk)
            del event, text

    def idle_rss(self, when):
        wait_until_idle(self.host.proc.pid)
        held = held_rss(self.host.proc.pid)
        print(f"\n{self.id()}: host RSS {held / MiB:.1f} MiB {when}", file=sys.stderr)
        return held

    def assert_held_within_bound(self, after):
        held = self.idle_rss(f"after {after}")
        self.assertLess(held - self.start_rss, HELD_GROWTH_BOUND,
                        f"host RSS {held / MiB:.1f} MiB held after {after}, {self.start_rss / MiB:.1f} MiB before")

    def test_memory_comes_back_after_large_lines_and_the_host_stays_usable(self):
        self.connect("large-lines", 3, LINE_MIB, session={"mode": "new"})
        self.start_session(1)
        self.start_rss = self.idle_rss("before the large lines")
        # The answer's first half waits behind the last large line, in the same read.
        self.start_turn({"text": "large"}, [LINE_MIB * MiB] * 3)
        print(f"\n{self.id()}: host peak RSS {peak_rss(self.host.proc.pid) / MiB:.1f} MiB", file=sys.stderr)
        self.assert_held_within_bound("three agent lines of 100 MiB")
        open(os.path.join(self.control, "resume"), "w").close()
        self.host.expect_line(END_TURN)

        # The other way: a prompt line of 64 MiB from the extension, on to the agent.
        image = base64.b64encode(bytes(IMAGE_BYTES)).decode()
        self.start_turn({"text": "", "images": [{"data": image, "mimeType": "image/png"}]}, [f"image {len(image)}"])
        del image
        self.host.expect_line(END_TURN)
        self.assert_held_within_bound("a prompt line of 64 MiB")

        # The host goes on as before: the same connection, then a new one.
        self.start_turn({"text": "hi"}, ["text 2"])
        self.host.expect_line(END_TURN)
        self.host.send({"type": "disconnect"})
        self.host.expect_line({"type": "disconnected", "connection_id": 1, "reason": "requested"})
        self.connect("large-lines", 3, LINE_MIB, session={"mode": "new"})
        self.start_session(2)
        self.start_turn({"text": "again"}, ["text 5"])
        self.host.expect_line(END_TURN)
        self.assert_held_within_bound("the next connection")


if __name__ == "__main__":
    unittest.main()
