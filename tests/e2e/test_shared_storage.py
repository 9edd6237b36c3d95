"""Several hosts (one per editor window) share one storage directory: the registry cache stays a
whole document and installs of one agent version never get in each other's way."""

import hashlib
import io
import json
import os
import platform
import shutil
import subprocess
import tempfile
import threading
import unittest
import zipfile

from host_process import HostProcess
from http_fixture import HttpFixture

PLATFORM_KEY = {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}.get(platform.machine())
HOSTS = 3


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def registry(version, agent_ids, padding):
    # An undeclared key makes the document large, so that a write takes long enough to be caught.
    agents = [{"id": i, "name": i, "version": "1.0.0", "description": "d", "distribution": {}} for i in agent_ids]
    return compact({"version": version, "padding": "x" * padding, "agents": agents}).encode()


class SharedStorageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="shared-storage-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.storage = os.path.join(self.tmp, "store")
        self.server = HttpFixture()
        self.addCleanup(self.server.close)
        self.hosts = [HostProcess(env={"PATH": ""}) for _ in range(HOSTS)]
        for host in self.hosts:
            self.addCleanup(host.close)

    def in_parallel(self, work):
        """Runs work(host) for every host on a thread of its own; re-raises the first failure."""
        failures = []

        def run(host):
            try:
                work(host)
            except BaseException as failure:  # noqa: B902 - handed to the test thread
                failures.append(failure)

        threads = [threading.Thread(target=run, args=(host,)) for host in self.hosts]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=300)
        if failures:
            raise failures[0]

    def test_every_list_gets_the_whole_catalog_and_the_cache_stays_whole(self):
        old = registry("old", ["o"], 1000)
        new = registry("new", ["a", "b"], 6 * 1024 * 1024)
        os.makedirs(self.storage)
        with open(os.path.join(self.storage, "registry.json"), "wb") as cache:
            cache.write(old)
        self.server.route("/registry.json", new)
        rounds = 8

        seen = set()
        stop = threading.Event()

        def watch_cache():
            while not stop.is_set():
                try:
                    with open(os.path.join(self.storage, "registry.json"), "rb") as cache:
                        data = cache.read()
                except FileNotFoundError:
                    data = b"<missing>"
                seen.add(data if data in (old, new) else data[:60] + b"... (%d bytes)" % len(data))

        watcher = threading.Thread(target=watch_cache)
        watcher.start()

        def list_many(host):
            for _ in range(rounds):
                host.send({"type": "list_agents", "storage_dir": self.storage,
                           "registry_url": self.server.url("/registry.json")})
            events = [host.read_event(timeout=120) for _ in range(2 * rounds)]
            self.assertEqual(sorted(e["type"] for e in events), ["catalog"] * rounds + ["catalog_loading"] * rounds)
            for event in events:
                if event["type"] == "catalog":
                    self.assertEqual((event["registry_version"], event["cached"], [a["id"] for a in event["agents"]]),
                                     ("new", False, ["a", "b"]), event)

        try:
            self.in_parallel(list_many)
        finally:
            stop.set()
            watcher.join()
        self.assertLessEqual(seen, {old, new})
        with open(os.path.join(self.storage, "registry.json"), "rb") as cache:
            self.assertEqual(cache.read(), new)
        self.assertEqual(os.listdir(self.storage), ["registry.json"])

    @unittest.skipIf(PLATFORM_KEY is None, "no platform key on this machine")
    def test_concurrent_installs_of_one_version_all_succeed_within_and_across_hosts(self):
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
            info = zipfile.ZipInfo("bin/run")
            info.external_attr = 0o100755 << 16
            info.create_system = 3
            archive.writestr(info, b"#!/bin/sh\necho shared\n")
            # Enough to unpack that installations overlap.
            for n in range(200):
                archive.writestr(f"lib/part{n}", os.urandom(16 * 1024))
        data = out.getvalue()
        self.server.route("/dl/shared.zip", data)
        target = {"archive": self.server.url("/dl/shared.zip"), "cmd": "bin/run", "sha256": hashlib.sha256(data).hexdigest()}
        self.server.route("/registry.json", compact({"version": "r1", "agents": [
            {"id": "shared", "name": "Shared", "version": "1.0.0", "description": "d",
             "distribution": {"binary": {PLATFORM_KEY: target}}}]}))
        install_dir = os.path.join(self.storage, "agents", "shared", "1.0.0")
        command = os.path.join(install_dir, "bin", "run")
        launch = {"command": command, "args": [], "env": {}}
        per_host = 10

        def install_many(host):
            for _ in range(per_host):
                host.send({"type": "install_agent", "agent_id": "shared", "storage_dir": self.storage,
                           "registry_url": self.server.url("/registry.json")})
            counts = {"installing_agent": 0, "agent_installed": 0, "catalog": 0}
            for _ in range(3 * per_host):
                event = host.read_event(timeout=120)
                self.assertIn(event["type"], counts, event)
                counts[event["type"]] += 1
                if event["type"] == "agent_installed":
                    self.assertEqual(compact(event), compact({"type": "agent_installed", "agent_id": "shared",
                                                              "launch": launch}))
                    # Reported only for a whole installation, and nobody takes it away afterwards.
                    self.assertTrue(os.path.isfile(command), "agent_installed without its command file")
            self.assertEqual(counts, {"installing_agent": per_host, "agent_installed": per_host, "catalog": per_host})

        self.in_parallel(install_many)
        self.assertEqual(subprocess.run([command], capture_output=True, timeout=30).stdout, b"shared\n")
        self.assertEqual(sorted(os.listdir(os.path.dirname(install_dir))), ["1.0.0"])  # no temporary directory left
        # Installers within one host wait for each other, so each host downloads at most once.
        downloads = [r for r in self.server.requests() if r["path"] == "/dl/shared.zip"]
        self.assertLessEqual(len(downloads), HOSTS)


if __name__ == "__main__":
    unittest.main()
