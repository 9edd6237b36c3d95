"""What a host killed in the middle of its work leaves in the storage directory is removed by a later
list or install, and what a living host still uses never is."""

import fcntl
import hashlib
import io
import json
import os
import platform
import shutil
import tempfile
import time
import unittest
import zipfile

from host_process import HostProcess
from http_fixture import HttpFixture, StallingServer

PLATFORM_KEY = {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}.get(platform.machine())
WITHIN = 60  # seconds


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def zip_of_run(word):
    """A ZIP archive of one executable script "run"."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        info = zipfile.ZipInfo("run")
        info.external_attr, info.create_system = 0o100755 << 16, 3
        archive.writestr(info, f"#!/bin/sh\necho {word}\n".encode())
    return out.getvalue()


@unittest.skipIf(PLATFORM_KEY is None, "no platform key for this machine")
class LeftoversTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="leftovers-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.storage = os.path.join(self.tmp, "store")
        self.server = HttpFixture()
        self.addCleanup(self.server.close)
        # Answers every archive request with the start of a body and then nothing more.
        self.stalling = StallingServer(mode="body", announced=10_000_000)
        self.addCleanup(self.stalling.close)
        self.targets = {}

    def list_agent(self, agent_id, archive, sha256="0" * 64, cmd="run"):
        self.targets[agent_id] = {"archive": archive, "cmd": cmd, "sha256": sha256}
        agents = [{"id": i, "name": i, "version": "1.0.0", "description": "d",
                   "distribution": {"binary": {PLATFORM_KEY: target}}} for i, target in self.targets.items()]
        self.server.route("/registry.json", compact({"version": "r1", "agents": agents}))

    def host(self):
        host = HostProcess()
        self.addCleanup(host.close)
        return host

    def send_install(self, host, agent_id):
        host.send({"type": "install_agent", "agent_id": agent_id, "storage_dir": self.storage,
                   "registry_url": self.server.url("/registry.json")})
        host.expect_line({"type": "installing_agent", "agent_id": agent_id})

    def temporaries(self, agent_id):
        agent_dir = os.path.join(self.storage, "agents", agent_id)
        names = os.listdir(agent_dir) if os.path.isdir(agent_dir) else []
        return sorted(os.path.join(agent_dir, n) for n in names if n.startswith(".install-"))

    def hold_install_lock(self, agent_id):
        """Takes the install lock of `agent_id`'s version, as another host installing it would; the
        returned function lets it go."""
        directory = os.path.join(self.storage, "install-locks", agent_id)
        os.makedirs(directory, exist_ok=True)
        fd = os.open(os.path.join(directory, "1.0.0.lock"), os.O_RDWR | os.O_CREAT)
        fcntl.flock(fd, fcntl.LOCK_EX)
        released = []

        def release():
            if not released:
                released.append(True)
                os.close(fd)

        self.addCleanup(release)
        return release

    def stalled_install(self, agent_id):
        """A host whose installation of `agent_id` has downloaded its archive and waits for the
        version's install lock, which the test holds; its temporary directory; and the release."""
        release = self.hold_install_lock(agent_id)
        data = zip_of_run(agent_id)
        self.server.route(f"/dl/{agent_id}.zip", data)
        self.list_agent(agent_id, self.server.url(f"/dl/{agent_id}.zip"), hashlib.sha256(data).hexdigest())
        host = self.host()
        self.send_install(host, agent_id)
        deadline = time.monotonic() + WITHIN
        while not self.temporaries(agent_id):
            self.assertLess(time.monotonic(), deadline, f"no temporary directory for {agent_id}")
            time.sleep(0.05)
        [temporary] = self.temporaries(agent_id)
        return host, temporary, release

    def killed_install(self, agent_id):
        """What a host killed during its installation of `agent_id` left."""
        host, temporary, release = self.stalled_install(agent_id)
        host.proc.kill()
        host.proc.wait(timeout=WITHIN)
        release()
        self.assertTrue(os.path.isdir(temporary))
        return temporary

    def killed_download(self, agent_id):
        """A host killed while its download of `agent_id` stalls: the download had no name."""
        host = self.host()
        self.list_agent(agent_id, self.stalling.url(f"/dl/{agent_id}.zip"))
        self.send_install(host, agent_id)
        deadline = time.monotonic() + WITHIN
        while not self.stalling.stalled():
            self.assertLess(time.monotonic(), deadline, f"no download of {agent_id}")
            time.sleep(0.05)
        host.proc.kill()
        host.proc.wait(timeout=WITHIN)

    def left_unpacking(self, agent_id, name):
        """A temporary directory as a host killed while unpacking leaves it."""
        path = os.path.join(self.storage, "agents", agent_id, name)
        os.makedirs(os.path.join(path, "pkg", "lib"))
        with open(os.path.join(path, "pkg", "lib", "part"), "wb") as part:
            part.write(os.urandom(64 * 1024))
        return path

    def test_a_list_removes_what_dead_hosts_left_and_never_what_a_live_host_uses(self):
        self.killed_download("downloading")
        self.assertEqual(os.listdir(self.storage), ["registry.json"])
        killed = self.killed_install("killed")
        unpacking = self.left_unpacking("other", ".install-Dead01")
        cache_temporary = os.path.join(self.storage, "registry.json.Dead02.tmp")
        with open(cache_temporary, "w") as half_written:
            half_written.write('{"version": "r0", "ag')
        other_names = [os.path.join(self.storage, "agents", "other", ".install-kept"),
                       os.path.join(self.storage, "registry.json.kept")]
        for path in other_names:
            open(path, "w").close()
        live_host, live, release_live = self.stalled_install("live")

        lister = self.host()
        lister.send({"type": "list_agents", "storage_dir": self.storage,
                     "registry_url": self.server.url("/registry.json")})
        lister.expect_event("catalog_loading")
        self.assertEqual(lister.expect_event("catalog", timeout=WITHIN)["cached"], False)
        for path in (killed, unpacking, cache_temporary):
            self.assertFalse(os.path.exists(path), path)
        for path in other_names:
            self.assertTrue(os.path.isfile(path), path)
        self.assertEqual(self.temporaries("live"), [live])

        # The live installation goes on undisturbed once it has the lock, and its directory becomes
        # the version's.
        release_live()
        live_host.expect_event("agent_installed", timeout=WITHIN)
        self.assertEqual(self.temporaries("live"), [])
        self.assertEqual(os.listdir(os.path.join(self.storage, "agents", "live")), ["1.0.0"])

    def test_a_clean_install_after_killed_ones_removes_what_they_left(self):
        left = [self.killed_install("redo"), self.left_unpacking("redo", ".install-Dead03")]
        self.assertEqual(self.temporaries("redo"), sorted(left))

        data = zip_of_run("redo")
        self.server.route("/dl/redo.zip", data)
        self.list_agent("redo", self.server.url("/dl/redo.zip"), hashlib.sha256(data).hexdigest())
        host = self.host()
        self.send_install(host, "redo")
        host.expect_event("agent_installed", timeout=WITHIN)
        host.expect_event("catalog")
        self.assertEqual(sorted(os.listdir(os.path.join(self.storage, "agents", "redo"))), ["1.0.0"])


if __name__ == "__main__":
    unittest.main()
