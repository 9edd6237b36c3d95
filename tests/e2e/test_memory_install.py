"""An agent archive goes to disk as it arrives: the host's memory stays small whatever its size,
and whatever the server sends."""

import hashlib
import json
import os
import platform
import shutil
import sys
import tempfile
import unittest
import zipfile

from flood_host import HOST, MiB, SLOW, peak_rss, sanitizer_allowance
from host_process import HostProcess
from http_fixture import HttpFixture

PLATFORM_KEY = {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}.get(platform.machine())
ARCHIVE_SIZE = 400 * MiB
# What an installation may add to the host's memory, far below the archive's size. Counted from the
# host's peak before it, since the address sanitizer alone starts at more than this.
BOUND = 64 * MiB * sanitizer_allowance(HOST)
PIECE = os.urandom(MiB)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


@unittest.skipIf(PLATFORM_KEY is None, "no platform key for this machine")
class InstallMemoryTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="install-memory-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.storage = os.path.join(self.tmp, "store")
        self.server = HttpFixture()
        self.addCleanup(self.server.close)
        sanitizer = os.environ.get("ASAN_OPTIONS", "")
        self.host = HostProcess(env={"ASAN_OPTIONS": (sanitizer + ":" if sanitizer else "") + "quarantine_size_mb=4"})
        self.addCleanup(self.host.close)
        self.peak_before = None

    def list_agent(self, path, cmd, sha256):
        target = {"archive": self.server.url(path), "cmd": cmd, "sha256": sha256}
        self.server.route("/registry.json", compact({"version": "r1", "agents": [
            {"id": "big", "name": "Big", "version": "1.0.0", "description": "d",
             "distribution": {"binary": {PLATFORM_KEY: target}}}]}))

    def install(self):
        if self.peak_before is None:
            # A list first, so that what the host's first transfer sets up once is in the figure before.
            self.host.send({"type": "list_agents", "storage_dir": self.storage,
                            "registry_url": self.server.url("/registry.json")})
            self.host.expect_event("catalog_loading")
            self.host.expect_event("catalog", timeout=SLOW)
            self.peak_before = peak_rss(self.host.proc.pid)
        self.host.send({"type": "install_agent", "agent_id": "big", "storage_dir": self.storage,
                        "registry_url": self.server.url("/registry.json")})
        self.host.expect_line({"type": "installing_agent", "agent_id": "big"})
        return self.host.read_event(timeout=SLOW)

    def assert_peak_within_bound(self):
        peak = peak_rss(self.host.proc.pid)
        grown = peak - self.peak_before
        print(f"\n{self.id()}: host peak RSS {peak / MiB:.1f} MiB, {grown / MiB:.1f} MiB more than before the "
              "installation", file=sys.stderr)
        self.assertLess(grown, BOUND, f"host peak RSS {peak / MiB:.1f} MiB, grown by {grown / MiB:.1f} MiB")

    def leftovers(self):
        agent_dir = os.path.join(self.storage, "agents", "big")
        return [name for name in os.listdir(agent_dir) if name != "1.0.0"] if os.path.isdir(agent_dir) else []

    def test_a_large_archive_is_installed_without_being_held_in_memory(self):
        # Built on disk and served from there, so that the test holds none of it either.
        archive = os.path.join(self.tmp, "big.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as out:
            info = zipfile.ZipInfo("agent/run")
            info.external_attr, info.create_system = 0o100755 << 16, 3
            out.writestr(info, b"#!/bin/sh\necho big\n")
            with out.open("agent/data.bin", "w", force_zip64=True) as data:
                for _ in range(ARCHIVE_SIZE // MiB):
                    data.write(PIECE)
        digest = hashlib.sha256()
        with open(archive, "rb") as f:
            for block in iter(lambda: f.read(MiB), b""):
                digest.update(block)

        def pieces():
            with open(archive, "rb") as f:
                yield from iter(lambda: f.read(MiB), b"")

        self.server.route("/dl/big.zip", pieces, announced=os.path.getsize(archive))
        self.list_agent("/dl/big.zip", "agent/run", digest.hexdigest())
        install_dir = os.path.join(self.storage, "agents", "big", "1.0.0")
        launch = {"command": os.path.join(install_dir, "agent", "run"), "args": [], "env": {}}
        self.assertEqual(compact(self.install()), compact({"type": "agent_installed", "agent_id": "big",
                                                           "launch": launch}))
        self.host.expect_event("catalog", timeout=SLOW)
        self.assertEqual(os.path.getsize(os.path.join(install_dir, "agent", "data.bin")), ARCHIVE_SIZE)
        self.assertEqual(self.leftovers(), [])
        self.assert_peak_within_bound()

    def test_an_endless_body_ends_at_the_size_limit_without_being_held_in_memory(self):
        def endless():
            while True:
                yield PIECE

        for length in ("chunked", "close"):
            with self.subTest(length=length):
                self.server.route("/dl/endless.zip", endless, length=length)
                self.list_agent("/dl/endless.zip", "agent/run", "0" * 64)
                self.assertEqual(compact(self.install()), compact(
                    {"type": "error", "message": "agent archive is larger than the 512 MiB safety limit"}))
                self.assertEqual(self.leftovers(), [])
        self.assert_peak_within_bound()


if __name__ == "__main__":
    unittest.main()
