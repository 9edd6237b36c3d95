"""Stalled registry and archive servers hold up only their own list and install commands: a fresh
list and the active agent's file requests are answered at once meanwhile."""

import hashlib
import json
import os
import platform
import shutil
import tempfile
import time
import unittest

from fake_agent_control import FakeAgent, open_new_session
from host_process import HostProcess
from http_fixture import HttpFixture, StallingServer

PLATFORM_KEY = {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}.get(platform.machine())
# Far below the stalls, which last for the transfers' whole time-outs (30 s and 180 s), and
# generous for a loaded machine.
PROMPT = 10.0


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class StalledTransfersTest(unittest.TestCase):
    def setUp(self):
        if PLATFORM_KEY is None:
            self.skipTest("no platform key for this machine")
        self.tmp = tempfile.mkdtemp(prefix="slow-servers-")
        self.storage = os.path.join(self.tmp, "store")
        self.good = HttpFixture()
        self.addCleanup(self.good.close)
        self.stalled_registry = StallingServer("headers")
        self.addCleanup(self.stalled_registry.close)
        self.stalled_archives = StallingServer("body")
        self.addCleanup(self.stalled_archives.close)
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def wait_for(self, condition, what, within=60):
        deadline = time.monotonic() + within
        while not condition():
            self.assertLess(time.monotonic(), deadline, f"still waiting for {what}")
            time.sleep(0.05)

    def test_fresh_list_and_agent_file_read_go_on_while_transfers_stall(self):
        # More stalled transfers than the host has workers for short blocking work.
        lists = max(4, os.cpu_count() or 1) + 2
        installs = 4
        agents = [{"id": f"slow{i}", "name": f"Slow {i}", "version": "1.0.0", "description": "d",
                   "distribution": {"binary": {PLATFORM_KEY: {
                       "archive": self.stalled_archives.url(f"/slow{i}.zip"), "cmd": "run",
                       "sha256": hashlib.sha256(b"never").hexdigest()}}}}
                  for i in range(installs)]
        self.good.route("/registry.json", compact({"version": "v1", "agents": agents}))

        with HostProcess(env={"PATH": ""}) as host, FakeAgent() as agent:
            for _ in range(lists):
                host.send({"type": "list_agents", "storage_dir": self.storage,
                           "registry_url": self.stalled_registry.url("/registry.json")})
            for entry in agents:
                host.send({"type": "install_agent", "agent_id": entry["id"], "storage_dir": self.storage,
                           "registry_url": self.good.url("/registry.json")})
            self.wait_for(lambda: self.stalled_registry.stalled() == lists, "the stalled registry requests")
            self.wait_for(lambda: self.stalled_archives.stalled() == installs, "the stalled downloads")
            started = [host.read_event()["type"] for _ in range(lists + installs)]
            self.assertEqual(sorted(started), ["catalog_loading"] * lists + ["installing_agent"] * installs)

            # A list against a server that answers.
            begun = time.monotonic()
            host.send({"type": "list_agents", "storage_dir": self.storage,
                       "registry_url": self.good.url("/registry.json")})
            host.expect_line('{"type":"catalog_loading"}', timeout=PROMPT)
            catalog = host.expect_event("catalog", timeout=PROMPT, cached=False)
            self.assertEqual(len(catalog["agents"]), installs)
            self.assertLess(time.monotonic() - begun, PROMPT)

            # The active agent's file read.
            with open(os.path.join(agent.cwd, "notes.txt"), "w") as notes:
                notes.write("still here\n")
            open_new_session(host, agent)
            begun = time.monotonic()
            asked = agent.request("fs/read_text_file", {"sessionId": "session-1",
                                                        "path": os.path.join(os.path.realpath(agent.cwd), "notes.txt")})
            self.assertEqual(agent.expect_result(asked, timeout=PROMPT), {"content": "still here\n"})
            self.assertLess(time.monotonic() - begun, PROMPT)
            # Every stalled transfer is still held.
            self.assertEqual((self.stalled_registry.stalled(), self.stalled_archives.stalled()), (lists, installs))


if __name__ == "__main__":
    unittest.main()
