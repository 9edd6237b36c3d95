""""install_agent": download, digest check, unpacking, reuse, package launches, and what a failure leaves."""

import bz2
import gzip
import hashlib
import io
import json
import os
import platform
import shutil
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

from host_process import HostProcess
from http_fixture import HttpFixture, closed_port_url

PLATFORM_KEY = {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}.get(platform.machine())


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def script(word):
    return f'#!/bin/sh\necho "{word} $*"\n'.encode()


def make_zip(command, body):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(zipfile.ZipInfo("pkg/"), b"")
        info = zipfile.ZipInfo(command)
        info.external_attr = 0o100755 << 16
        info.create_system = 3
        archive.writestr(info, body)
        archive.writestr("pkg/README", b"readme")
    return out.getvalue()


def make_tar(command, body):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        directory = tarfile.TarInfo("pkg")
        directory.type = tarfile.DIRTYPE
        directory.mode = 0o755
        archive.addfile(directory)
        info = tarfile.TarInfo(command)
        info.size = len(body)
        info.mode = 0o755
        archive.addfile(info, io.BytesIO(body))
    return out.getvalue()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class InstallAgentTest(unittest.TestCase):
    def setUp(self):
        if PLATFORM_KEY is None:
            self.skipTest("no platform key for this machine")
        self.tmp = tempfile.mkdtemp(prefix="install-agent-")
        self.storage = os.path.join(self.tmp, "store")
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        self.server = HttpFixture()
        self.agents = []

    def tearDown(self):
        self.server.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # -- registry --------------------------------------------------------------------------
    def binary_agent(self, agent_id, path, data, cmd, sha=True, args=None, env=None, npx=None):
        """Serves `data` at `path` and lists an agent whose binary for this machine downloads it."""
        self.server.route(path, data)
        target = {"archive": self.server.url(path), "cmd": cmd, "args": args or [], "env": env or {}}
        if sha is True:
            target["sha256"] = sha256(data)
        elif sha:
            target["sha256"] = sha
        distribution = {"binary": {PLATFORM_KEY: target, "other-arch": dict(target, cmd="x")}}
        if npx:
            distribution["npx"] = npx
        self.add_agent(agent_id, distribution)
        return target

    def add_agent(self, agent_id, distribution):
        self.agents = [a for a in self.agents if a["id"] != agent_id]
        self.agents.append({"id": agent_id, "name": agent_id.title(), "version": "1.0.0",
                            "description": "test agent", "distribution": distribution})
        self.server.route("/registry.json", compact({"version": "r7", "agents": self.agents}))

    def install_dir(self, agent_id):
        return os.path.join(self.storage, "agents", agent_id, "1.0.0")

    def leftovers(self):
        """Every ".install-" directory anywhere under the storage directory."""
        found = []
        for root, dirs, _ in os.walk(self.storage):
            found += [os.path.join(root, d) for d in dirs if d.startswith(".install-")]
        return found

    def archive_requests(self, path):
        return [r for r in self.server.requests() if r["path"] == path]

    # -- host ------------------------------------------------------------------------------
    def install(self, agent_id, host=None):
        """Sends "install_agent"; returns the events up to "catalog" or "error" (after "installing_agent")."""
        own = host is None
        host = host or HostProcess(env={"PATH": self.bin})
        try:
            host.send({"type": "install_agent", "agent_id": agent_id, "storage_dir": self.storage,
                       "registry_url": self.server.url("/registry.json")})
            host.expect_line({"type": "installing_agent", "agent_id": agent_id})
            first = host.read_event()
            if first["type"] != "agent_installed":
                return [first]
            return [first, host.read_event()]
        finally:
            if own:
                host.close()

    def expect_installed(self, agent_id, launch):
        events = self.install(agent_id)
        self.assertEqual(compact(events[0]), compact({"type": "agent_installed", "agent_id": agent_id,
                                                      "launch": launch}))
        catalog = events[1]
        self.assertEqual(list(catalog), ["type", "registry_version", "cached", "agents"])
        self.assertEqual((catalog["type"], catalog["registry_version"], catalog["cached"]), ("catalog", "r7", False))
        entry = next(a for a in catalog["agents"] if a["id"] == agent_id)
        return entry

    def expect_error(self, agent_id, message=None, prefix=None):
        events = self.install(agent_id)
        self.assertEqual(len(events), 1, events)
        self.assertEqual(events[0]["type"], "error")
        if message is not None:
            self.assertEqual(events[0]["message"], message)
        if prefix is not None:
            self.assertTrue(events[0]["message"].startswith(prefix), events[0]["message"])
        self.assertEqual(self.leftovers(), [])
        return events[0]["message"]

    # -- tests -----------------------------------------------------------------------------
    def test_each_archive_kind_installs_and_its_command_runs(self):
        kinds = {
            "zipped": ("/dl/zipped.zip", make_zip("pkg/bin/zipped", script("zip")), "pkg/bin/zipped"),
            "gzipped": ("/dl/gzipped.tar.gz", gzip.compress(make_tar("pkg/gzipped", script("gz"))), "./pkg//gzipped"),
            "bzipped": ("/dl/bzipped.TBZ2?v=1", bz2.compress(make_tar("pkg/bzipped", script("bz2"))), "pkg/bzipped"),
            "bare": ("/dl/bare-linux", script("bare"), "bin/bare"),
        }
        for agent_id, (path, data, cmd) in kinds.items():
            # The bare download's digest is given in upper case: the comparison ignores case.
            self.binary_agent(agent_id, path, data, cmd, sha=sha256(data).upper() if agent_id == "bare" else True,
                              args=["--stdio", agent_id], env={"AGENT_KIND": agent_id})
        for agent_id, (_, _, cmd) in kinds.items():
            with self.subTest(agent_id):
                relative = "/".join(part for part in cmd.split("/") if part not in ("", "."))
                command = os.path.join(self.install_dir(agent_id), relative)
                launch = {"command": command, "args": ["--stdio", agent_id], "env": {"AGENT_KIND": agent_id}}
                entry = self.expect_installed(agent_id, launch)
                self.assertEqual((entry["distribution"], entry["installed"], entry["launch"]), ("binary", True, launch))
                run = subprocess.run([command, *launch["args"]], capture_output=True, timeout=10)
                word = {"zipped": "zip", "gzipped": "gz", "bzipped": "bz2", "bare": "bare"}[agent_id]
                self.assertEqual(run.stdout, f"{word} --stdio {agent_id}\n".encode())
                with open(os.path.join(self.install_dir(agent_id), "install.json")) as marker:
                    self.assertEqual(json.load(marker)["command"], relative)
        self.assertEqual(self.leftovers(), [])

    def test_missing_digest_is_refused_before_any_request_or_directory(self):
        self.binary_agent("nodigest", "/dl/nodigest.zip", make_zip("run", b"x"), "run", sha=None)
        self.expect_error("nodigest", "registry binary distribution does not provide a SHA-256 checksum")
        self.assertEqual(self.archive_requests("/dl/nodigest.zip"), [])
        self.assertFalse(os.path.exists(os.path.join(self.storage, "agents")))

    def test_digest_mismatch_quotes_both_values_and_leaves_nothing(self):
        data = make_zip("run", b"x")
        wrong = sha256(b"something else")
        self.binary_agent("mismatch", "/dl/mismatch.zip", data, "run", sha=wrong)
        self.expect_error("mismatch", f"agent archive checksum mismatch: expected {wrong}, got {sha256(data)}")
        # The download had no name and went with the host's hold on it; nothing was unpacked.
        self.assertFalse(os.path.exists(os.path.join(self.storage, "agents")))

    def test_failed_download_leaves_the_storage_directory_as_it_was(self):
        data = make_zip("run", b"x")
        refused = closed_port_url("/dl/refused.zip")
        cases = {
            # agent id: (archive URL, how the server answers it, the error message or its start)
            "missing": (self.server.url("/dl/missing.zip"), dict(body=b"gone", status=404),
                        f"agent download failed for {self.server.url('/dl/missing.zip')}: "),
            "refused": (refused, None, "downloading Refused 1.0.0: "),
            "mismatch": (self.server.url("/dl/mismatch.zip"), dict(body=data),
                         f"agent archive checksum mismatch: expected {'0' * 64}, got {sha256(data)}"),
            "huge": (self.server.url("/dl/huge.zip"), dict(body=data, announced=536870913),
                     "agent archive is larger than the 512 MiB safety limit"),
        }
        for agent_id, (url, answer, _) in cases.items():
            if answer is not None:
                self.server.route(url[len(self.server.url("")):], **answer)
            self.add_agent(agent_id, {"binary": {PLATFORM_KEY: {"archive": url, "cmd": "run", "sha256": "0" * 64}}})
        # Another agent's installation stands in the storage directory already.
        self.binary_agent("present", "/dl/present.zip", make_zip("run", script("present")), "run")
        self.expect_installed("present", {"command": os.path.join(self.install_dir("present"), "run"),
                                          "args": [], "env": {}})
        for agent_id, (_, _, message) in cases.items():
            with self.subTest(agent_id):
                before = self.storage_tree()
                error = self.expect_error(agent_id, prefix=message)
                self.assertEqual(self.storage_tree(), before, error)

    def storage_tree(self):
        """Every path below the storage directory with its kind, and a file's content."""
        tree = {}
        for root, dirs, files in os.walk(self.storage):
            for name in dirs:
                tree[os.path.relpath(os.path.join(root, name), self.storage)] = "directory"
            for name in files:
                with open(os.path.join(root, name), "rb") as file:
                    tree[os.path.relpath(os.path.join(root, name), self.storage)] = file.read()
        return tree

    def test_failures_after_the_download_leave_no_temporary_directory(self):
        evil = io.BytesIO()
        with zipfile.ZipFile(evil, "w") as archive:
            archive.writestr("../../evil", b"x")
        self.binary_agent("escape", "/dl/escape.zip", evil.getvalue(), "run")
        self.expect_error("escape", "unsafe path in ZIP entry ../../evil")
        self.binary_agent("nocmd", "/dl/nocmd.tar.gz", gzip.compress(make_tar("pkg/other", b"x")), "pkg/run")
        self.expect_error("nocmd", "registry command pkg/run was not found in the downloaded archive")
        self.binary_agent("gone", "/dl/gone.zip", b"", "run")
        self.server.route("/dl/gone.zip", b"missing", status=404)
        self.expect_error("gone", prefix=f"agent download failed for {self.server.url('/dl/gone.zip')}: ")
        for agent_id in ("escape", "nocmd", "gone"):
            self.assertFalse(os.path.exists(self.install_dir(agent_id)))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "evil")))
        self.assertFalse(os.path.exists(os.path.join(self.storage, "evil")))

    def test_complete_installation_is_reused_without_downloading(self):
        data = make_zip("run", script("first"))
        self.binary_agent("reused", "/dl/reused.zip", data, "run", args=["--old"])
        launch = {"command": os.path.join(self.install_dir("reused"), "run"), "args": ["--old"], "env": {}}
        self.expect_installed("reused", launch)
        # The registry now names another archive, digest and arguments: none of it is consulted.
        self.binary_agent("reused", "/dl/reused-new.zip", make_zip("run", script("second")), "run", args=["--new"])
        self.expect_installed("reused", launch)
        self.assertEqual(len(self.archive_requests("/dl/reused.zip")), 1)
        self.assertEqual(self.archive_requests("/dl/reused-new.zip"), [])

    def test_deleted_command_file_causes_a_new_download(self):
        data = make_zip("run", script("again"))
        self.binary_agent("redo", "/dl/redo.zip", data, "run")
        launch = {"command": os.path.join(self.install_dir("redo"), "run"), "args": [], "env": {}}
        self.expect_installed("redo", launch)
        os.remove(launch["command"])
        with open(os.path.join(self.install_dir("redo"), "stale"), "w") as stale:
            stale.write("left from the broken installation")
        self.expect_installed("redo", launch)
        self.assertEqual(len(self.archive_requests("/dl/redo.zip")), 2)
        self.assertTrue(os.path.isfile(launch["command"]))
        self.assertFalse(os.path.exists(os.path.join(self.install_dir("redo"), "stale")))
        self.assertEqual(self.leftovers(), [])

    def test_marker_that_is_no_readable_file_counts_as_an_incomplete_installation(self):
        data = make_zip("run", script("odd"))
        self.binary_agent("odd", "/dl/odd.zip", data, "run")
        launch = {"command": os.path.join(self.install_dir("odd"), "run"), "args": [], "env": {}}
        cases = {
            "directory": lambda marker: os.makedirs(marker),
            "link to a directory": lambda marker: os.symlink(self.tmp, marker),
            "fifo": lambda marker: os.mkfifo(marker),
        }
        for name, make in cases.items():
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.storage, "agents"), ignore_errors=True)
                os.makedirs(self.install_dir("odd"))
                make(os.path.join(self.install_dir("odd"), "install.json"))
                entry = self.expect_installed("odd", launch)
                self.assertEqual((entry["installed"], entry["launch"]), (True, launch))
                self.assertTrue(os.path.isfile(os.path.join(self.install_dir("odd"), "install.json")))
                self.assertEqual(self.leftovers(), [])

    def test_marker_of_a_large_environment_reads_back(self):
        # A marker of 3.4 MB: the registry document (at most 16 MiB) allows far larger ones.
        env = {f"AGENT_SETTING_{i:05d}": f"value number {i}" for i in range(70000)}
        data = make_zip("run", script("wide"))
        self.server.route("/dl/wide.zip", data)
        self.add_agent("wide", {"binary": {PLATFORM_KEY: {"archive": self.server.url("/dl/wide.zip"), "cmd": "run",
                                                          "args": ["--acp"], "env": env, "sha256": sha256(data)}}})
        launch = {"command": os.path.join(self.install_dir("wide"), "run"), "args": ["--acp"], "env": env}
        installed, catalog = self.install("wide")
        self.assertEqual(installed, {"type": "agent_installed", "agent_id": "wide", "launch": launch})
        self.assertGreater(os.path.getsize(os.path.join(self.install_dir("wide"), "install.json")), 2_000_000)
        entry = next(a for a in catalog["agents"] if a["id"] == "wide")
        self.assertEqual((entry["installed"], entry["launch"]), (True, launch))

        with HostProcess(env={"PATH": self.bin}) as host:
            host.send({"type": "list_agents", "storage_dir": self.storage,
                       "registry_url": self.server.url("/registry.json")})
            host.expect_event("catalog_loading")
            entry = next(a for a in host.expect_event("catalog")["agents"] if a["id"] == "wide")
        self.assertEqual((entry["installed"], entry["launch"]), (True, launch))
        # A second installation reuses the first: the archive is not downloaded again.
        self.assertEqual(self.install("wide")[0], installed)
        self.assertEqual(len(self.archive_requests("/dl/wide.zip")), 1)

    def test_npx_only_agent_yields_its_launch_and_writes_nothing(self):
        npx = os.path.join(self.bin, "npx")
        with open(npx, "w") as tool:
            tool.write("#!/bin/sh\n")
        self.add_agent("pkg", {"npx": {"package": "@scope/agent@1", "args": ["--acp"]}})
        launch = {"command": npx, "args": ["--yes", "@scope/agent@1", "--acp"],
                  "env": {"npm_config_cache": os.path.join(self.storage, "package-cache/npm")}}
        entry = self.expect_installed("pkg", launch)
        self.assertEqual((entry["distribution"], entry["launch"]), ("npx", launch))
        self.assertFalse(os.path.exists(os.path.join(self.storage, "agents")))

    def test_no_usable_distribution_and_unknown_id(self):
        self.add_agent("pkg", {"npx": {"package": "p"}})
        self.expect_error("pkg", "Pkg 1.0.0 has no distribution usable on this machine")
        self.expect_error("nope", "agent `nope` is not in the ACP registry")
        self.assertFalse(os.path.exists(os.path.join(self.storage, "agents")))


if __name__ == "__main__":
    unittest.main()
