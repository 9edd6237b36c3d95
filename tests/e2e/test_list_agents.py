""""list_agents": registry download, the cache in the storage directory, and the catalog."""

import json
import os
import platform
import re
import shutil
import tempfile
import unittest

from host_process import HostProcess
from http_fixture import HttpFixture, closed_port_url

LIMIT = 16 * 1024 * 1024
PLATFORM_KEY = {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}.get(platform.machine())


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def document(agents, version="2024.1"):
    return compact({"version": version, "agents": agents})


def agent(agent_id, name=None, distribution=None, **extra):
    entry = {"id": agent_id, "name": name or agent_id, "version": "1.0.0", "description": f"{agent_id} agent",
             "distribution": distribution or {}}
    entry.update(extra)
    return entry


def summary(agent_id, name=None, distribution=None, installed=False, available=False, requirement=None,
            launch=None, repository=None, website=None, license=None):
    return {"id": agent_id, "name": name or agent_id, "version": "1.0.0", "description": f"{agent_id} agent",
            "repository": repository, "website": website, "license": license, "distribution": distribution,
            "installed": installed, "available": available, "requirement": requirement, "launch": launch}


GOOD = document([agent("alpha", "Alpha", {"npx": {"package": "alpha-pkg"}})])


class ListAgentsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="list-agents-")
        self.storage = os.path.join(self.tmp, "store")
        self.cache = os.path.join(self.storage, "registry.json")
        # A PATH of our own: no npx or uvx unless a test puts one there.
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        self.server = HttpFixture()

    def tearDown(self):
        self.server.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def host(self, **env):
        return HostProcess(env={"PATH": self.bin, **env})

    def list_agents(self, url, host=None, **env):
        """Sends "list_agents" and returns the event that follows "catalog_loading"."""
        own = host is None
        host = host or self.host(**env)
        try:
            host.send({"type": "list_agents", "storage_dir": self.storage, "registry_url": url})
            host.expect_line('{"type":"catalog_loading"}')
            return host.read_event(timeout=40)
        finally:
            if own:
                host.close()

    def fake_tool(self, name):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(path, 0o755)
        return path

    def write_cache(self, text):
        os.makedirs(self.storage, exist_ok=True)
        with open(self.cache, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)

    def read_cache(self):
        with open(self.cache, "rb") as f:
            return f.read()

    # -- download and cache --------------------------------------------------------------------
    def test_download_gives_catalog_and_keeps_exact_bytes(self):
        body = ('{ "version" : "7",\n  "extra": {"kept": true},\n  "agents": [ ' +
                compact(agent("alpha", "Alpha", repository="https://example.test/alpha", license="MIT")) + " ] }\n")
        self.server.route("/registry.json", body)
        with self.host() as host:
            host.send({"type": "list_agents", "storage_dir": self.storage,
                       "registry_url": self.server.url("/registry.json")})
            host.expect_line('{"type":"catalog_loading"}')
            host.expect_line(compact({"type": "catalog", "registry_version": "7", "cached": False, "agents": [
                summary("alpha", "Alpha", repository="https://example.test/alpha", license="MIT",
                        requirement=f"No distribution for {PLATFORM_KEY}")]}))
        self.assertEqual(self.read_cache(), body.encode())
        self.assertEqual(os.listdir(self.storage), ["registry.json"])  # no temporary file is left
        self.assertEqual(self.server.requests()[0]["headers"].get("User-Agent"), "teskel-vscode-acp/0.4.0")

    def test_redirect_is_followed(self):
        self.server.route("/old", "", status=302, headers={"Location": "/registry.json"})
        self.server.route("/registry.json", GOOD)
        event = self.list_agents(self.server.url("/old"))
        self.assertEqual((event["type"], event["cached"]), ("catalog", False))

    def test_registry_url_is_fetched_at_its_standard_form(self):
        # Read as archive URLs are: each spelling is "http://127.0.0.1:PORT/my%20registry.json".
        self.server.route("/my%20registry.json", GOOD)
        address = self.server.url("")[len("http://"):]
        for url in (f"http://{address}/my registry.json", f"http:{address}/my registry.json",
                    f"HTTP:\\\\{address}\\my registry.json", f" http://{address}/my%20registry.json\n"):
            with self.subTest(url=url):
                shutil.rmtree(self.storage, ignore_errors=True)
                event = self.list_agents(url)
                self.assertEqual((event["type"], event.get("cached")), ("catalog", False), event)
                self.assertEqual(self.read_cache(), GOOD.encode())
        self.assertEqual({r["path"] for r in self.server.requests()}, {"/my%20registry.json"})

    def test_registry_url_of_another_scheme_is_refused_before_any_request(self):
        # The HTTP client would take each of these for a host without a scheme and fetch it over
        # http. The loopback server, standing in as the HTTP proxy too, would answer every such
        # request with a catalog; none may reach it, with or without a cache to fall back to.
        port = self.server.port
        for path in ("/registry.json", f"http://127.0.0.1:{port}/registry.json",
                     f"http://localhost:{port}/registry.json", "http://example.com/"):
            self.server.route(path, GOOD)
        proxy = {"http_proxy": self.server.url(""), "no_proxy": "", "NO_PROXY": "", "all_proxy": "", "ALL_PROXY": ""}
        cached = compact({"type": "catalog", "registry_version": "2024.1", "cached": True, "agents": [
            summary("alpha", "Alpha", requirement="Requires npx (Node.js) on PATH")]})
        for url in (f"foo:x@127.0.0.1:{port}/registry.json", f"localhost:{port}/registry.json",
                    "mailto:a@example.com"):
            with self.subTest(url=url), self.host(**proxy) as host:
                shutil.rmtree(self.storage, ignore_errors=True)
                command = {"type": "list_agents", "storage_dir": self.storage, "registry_url": url}
                host.send(command)
                host.expect_line('{"type":"catalog_loading"}')
                host.expect_line(compact({"type": "error", "message":
                    f"fetching ACP registry from {url}: ACP registry URL must use HTTPS or HTTP; "
                    f"no cached registry was available at {self.cache}: No such file or directory"}))
                self.write_cache(GOOD)
                host.send(command)
                host.expect_line('{"type":"catalog_loading"}')
                host.expect_line(cached)
        self.assertEqual(self.server.requests(), [])

    def test_fallback_to_cache_when_server_fails(self):
        self.write_cache(GOOD)
        for url in (self.server.url("/missing"), closed_port_url()):
            with self.subTest(url=url):
                event = self.list_agents(url)
                self.assertEqual(event["type"], "catalog", event)
                self.assertTrue(event["cached"])
                self.assertEqual([a["id"] for a in event["agents"]], ["alpha"])
        self.assertEqual(self.read_cache(), GOOD.encode())

    def test_no_cache_gives_one_error_with_the_whole_chain(self):
        url = self.server.url("/missing")
        with self.host() as host:
            host.send({"type": "list_agents", "storage_dir": self.storage, "registry_url": url})
            host.expect_line('{"type":"catalog_loading"}')
            host.expect_line(compact({"type": "error", "message":
                f"ACP registry returned an error from {url}: HTTP status 404 Not Found; "
                f"no cached registry was available at {self.cache}: No such file or directory"}))
            host.expect_no_event()

    def test_unreachable_server_without_cache(self):
        url = closed_port_url()
        event = self.list_agents(url)
        self.assertEqual(event["type"], "error")
        self.assertTrue(event["message"].startswith(f"fetching ACP registry from {url}: "), event)
        self.assertTrue(event["message"].endswith(
            f"; no cached registry was available at {self.cache}: No such file or directory"), event)

    def test_size_limit_is_inclusive_with_and_without_length(self):
        exact = (GOOD + " " * (LIMIT - len(GOOD))).encode()
        self.assertEqual(len(exact), LIMIT)
        for mode in ("header", "close"):
            with self.subTest(mode=mode):
                shutil.rmtree(self.storage, ignore_errors=True)
                self.server.route("/exact", exact, length=mode)
                self.server.route("/over", exact + b" ", length=mode)
                event = self.list_agents(self.server.url("/exact"))
                self.assertEqual((event["type"], event["cached"]), ("catalog", False))
                self.assertEqual(os.path.getsize(self.cache), LIMIT)
                os.remove(self.cache)
                event = self.list_agents(self.server.url("/over"))
                self.assertEqual(event, {"type": "error", "message":
                    "ACP registry response exceeds the 16 MiB safety limit; "
                    f"no cached registry was available at {self.cache}: No such file or directory"})

    def test_bad_download_never_replaces_good_cache(self):
        self.write_cache(GOOD)
        bad = {
            "corrupt": "{not json",
            "trailing": GOOD + " x",
            "missing": document([{"id": "a", "name": "A", "version": "1", "distribution": {}}]),
            "duplicate": document([agent("a"), agent("a")]),
            "unsafe": document([agent("a", distribution={"binary": {"x": {"archive": "ftp://h/a", "cmd": "a"}}})]),
        }
        for name, body in bad.items():
            with self.subTest(name=name):
                self.server.route("/" + name, body)
                event = self.list_agents(self.server.url("/" + name))
                self.assertEqual((event["type"], event["cached"]), ("catalog", True))
                self.assertEqual(self.read_cache(), GOOD.encode())

    def test_cache_faults_while_network_is_down(self):
        url = closed_port_url()
        self.write_cache("{broken")
        event = self.list_agents(url)
        self.assertEqual(event["type"], "error")
        self.assertTrue(event["message"].startswith(f"parsing cached registry {self.cache}: "), event)
        self.assertNotIn("fetching", event["message"])

        self.write_cache(document([agent("a"), agent("a")]))
        event = self.list_agents(url)
        self.assertEqual(event["message"],
                         f"validating cached registry {self.cache}: registry contains duplicate agent id `a`")

        self.write_cache(GOOD + " " * LIMIT)
        event = self.list_agents(url)
        self.assertTrue(event["message"].startswith(f"fetching ACP registry from {url}: "), event)
        self.assertTrue(event["message"].endswith("; cached registry exceeds the 16 MiB safety limit"), event)

    def test_storage_dir_that_cannot_be_created(self):
        with open(os.path.join(self.tmp, "file"), "w"):
            pass
        self.storage = os.path.join(self.tmp, "file", "store")
        self.server.route("/registry.json", GOOD)
        event = self.list_agents(self.server.url("/registry.json"))
        self.assertEqual(event["type"], "error")
        self.assertTrue(event["message"].startswith(f"creating registry cache {self.storage}: "), event)
        self.assertEqual(self.server.requests(), [])

    def test_cache_that_cannot_be_written_falls_back_to_older_cache(self):
        # A storage path so long that "registry.json" still fits within PATH_MAX but the temporary
        # file beside it ("registry.json." + six random letters or digits + ".tmp") does not:
        # writing it fails, even as root. The message names the file tried, in the cache's own form.
        length = 4080
        self.storage = self.tmp
        while len(self.storage) < length:
            self.storage = os.path.join(self.storage, "d" * min(200, length - len(self.storage) - 1))
        self.cache = os.path.join(self.storage, "registry.json")
        self.write_cache(document([agent("old")]))
        self.server.route("/registry.json", document([agent("new")]))
        event = self.list_agents(self.server.url("/registry.json"))
        self.assertEqual((event["cached"], [a["id"] for a in event["agents"]]), (True, ["old"]))
        os.remove(self.cache)
        event = self.list_agents(self.server.url("/registry.json"))
        self.assertRegex(event["message"], "^" + re.escape(f"writing registry cache {self.cache}.") +
                         "[A-Za-z0-9]{6}" + re.escape(".tmp: File name too long; no cached registry was available at "
                                                      f"{self.cache}: No such file or directory") + "$")
        self.assertEqual(os.listdir(self.storage), [])

    def test_concurrent_refreshes_of_one_directory(self):
        self.server.route("/registry.json", GOOD)
        with self.host() as host:
            for _ in range(4):
                host.send({"type": "list_agents", "storage_dir": self.storage,
                           "registry_url": self.server.url("/registry.json")})
            events = [host.read_event(timeout=40) for _ in range(8)]
        self.assertEqual(sorted(e["type"] for e in events), ["catalog"] * 4 + ["catalog_loading"] * 4)
        self.assertEqual(self.read_cache(), GOOD.encode())

    @unittest.skipIf(PLATFORM_KEY is None, "no platform key on this machine")
    def test_marker_that_is_no_readable_file_means_not_installed(self):
        target = {"archive": "https://example.test/a.zip", "cmd": "run", "sha256": "00" * 32}
        self.server.route("/registry.json", document([agent("a", "A", {"binary": {PLATFORM_KEY: target}})]))
        version_dir = os.path.join(self.storage, "agents", "a", "1.0.0")
        marker = os.path.join(version_dir, "install.json")
        cases = {
            "directory": lambda: os.makedirs(marker),
            "link to a directory": lambda: os.symlink(self.tmp, marker),
            "fifo": lambda: os.mkfifo(marker),
        }
        expected = compact({"type": "catalog", "registry_version": "2024.1", "cached": False, "agents": [
            summary("a", "A", distribution="binary", available=True)]})
        with self.host() as host:
            for name, make in cases.items():
                with self.subTest(name):
                    shutil.rmtree(version_dir, ignore_errors=True)
                    os.makedirs(version_dir)
                    with open(os.path.join(version_dir, "run"), "w"):
                        pass
                    make()
                    host.send({"type": "list_agents", "storage_dir": self.storage,
                               "registry_url": self.server.url("/registry.json")})
                    host.expect_line('{"type":"catalog_loading"}')
                    host.expect_line(expected)

    # -- HTTPS -------------------------------------------------------------------------------
    def test_https_with_trusted_and_untrusted_certificate(self):
        tls_dir = os.path.join(self.tmp, "tls")
        os.makedirs(tls_dir)
        with HttpFixture(tls_dir=tls_dir) as tls:
            tls.route("/registry.json", GOOD)
            url = tls.url("/registry.json")
            event = self.list_agents(url, SSL_CERT_FILE=tls.cert_file)
            self.assertEqual((event["type"], event["cached"]), ("catalog", False))

            # Without trust in the certificate the cached copy serves.
            event = self.list_agents(url, SSL_CERT_FILE="", SSL_CERT_DIR="")
            self.assertEqual((event["type"], event["cached"]), ("catalog", True))
            os.remove(self.cache)
            event = self.list_agents(url, SSL_CERT_FILE="", SSL_CERT_DIR="")
            self.assertEqual(event["type"], "error")
            self.assertTrue(event["message"].startswith(f"fetching ACP registry from {url}: "), event)

    # -- catalog -----------------------------------------------------------------------------
    @unittest.skipIf(PLATFORM_KEY is None, "no platform key on this machine")
    def test_catalog_rules_with_our_own_path(self):
        npx = self.fake_tool("npx")
        uvx = self.fake_tool("uvx")
        target = {"archive": "https://example.test/agent.tar.gz", "cmd": "./bin/agent", "args": ["--new"],
                  "sha256": "00"}
        agents = [
            agent("npx-agent", "Npx Agent", {"npx": {"package": "@scope/agent@1.0.0", "args": ["--acp", "-v"]},
                                            "uvx": {"package": "agent"}}),
            agent("uvx-agent", "uvx agent", {"uvx": {"package": "agent-py", "args": ["acp"]}}),
            agent("binary-agent", "binary agent", {"binary": {PLATFORM_KEY: target}, "npx": {"package": "p"}}),
            agent("installed-agent", "Installed", {"binary": {PLATFORM_KEY: target}}),
            agent("elsewhere", "Elsewhere", {"binary": {"other-os": target}}),
        ]
        # An installation of installed-agent as the installer leaves it.
        root = os.path.join(self.storage, "agents", "installed-agent", "1.0.0")
        os.makedirs(os.path.join(root, "bin"))
        with open(os.path.join(root, "bin", "agent"), "w") as f:
            f.write("#!/bin/sh\n")
        with open(os.path.join(root, "install.json"), "w") as f:
            f.write(json.dumps({"id": "installed-agent", "version": "1.0.0", "command": "bin/agent",
                                "args": ["--old"], "env": {}}, indent=2))
        self.server.route("/registry.json", document(agents))
        event = self.list_agents(self.server.url("/registry.json"))
        npm_cache = os.path.join(self.storage, "package-cache", "npm")
        uv_cache = os.path.join(self.storage, "package-cache", "uv")
        self.assertEqual(event, {"type": "catalog", "registry_version": "2024.1", "cached": False, "agents": [
            summary("binary-agent", "binary agent", "binary", available=True),
            summary("elsewhere", "Elsewhere", requirement=f"No distribution for {PLATFORM_KEY}"),
            summary("installed-agent", "Installed", "binary", installed=True, available=True,
                    launch={"command": os.path.join(root, "bin", "agent"), "args": ["--old"], "env": {}}),
            summary("npx-agent", "Npx Agent", "npx", installed=True, available=True,
                    launch={"command": npx, "args": ["--yes", "@scope/agent@1.0.0", "--acp", "-v"],
                            "env": {"npm_config_cache": npm_cache}}),
            summary("uvx-agent", "uvx agent", "uvx", installed=True, available=True,
                    launch={"command": uvx, "args": ["agent-py", "acp"], "env": {"UV_CACHE_DIR": uv_cache}}),
        ]})

    @unittest.skipIf(PLATFORM_KEY is None, "no platform key on this machine")
    def test_archive_hosts_that_the_url_standard_takes_keep_the_document_valid(self):
        # One archive URL makes the whole document valid or not, whatever platform it serves.
        hosts = ("xn--ls8h.example", "XN--53H.example", "💩.example", "xn--zz-.example", "١٢٣.example",
                 "a" * 64 + ".example")
        for host in hosts:
            with self.subTest(host=host):
                target = {"archive": f"https://{host}/agent.tar.gz", "cmd": "run"}
                self.server.route("/registry.json", document([agent("a", "A", {"binary": {"other-os": target}})]))
                self.assertEqual(compact(self.list_agents(self.server.url("/registry.json"))), compact(
                    {"type": "catalog", "registry_version": "2024.1", "cached": False, "agents": [
                        summary("a", "A", requirement=f"No distribution for {PLATFORM_KEY}")]}))

    def test_missing_package_tools(self):
        agents = [agent("both", "Both", {"npx": {"package": "a"}, "uvx": {"package": "b"}}),
                  agent("uv", "Uv", {"uvx": {"package": "b"}})]
        self.server.route("/registry.json", document(agents))
        event = self.list_agents(self.server.url("/registry.json"))
        self.assertEqual(event["agents"], [
            summary("both", "Both", requirement="Requires npx (Node.js) on PATH"),
            summary("uv", "Uv", requirement="Requires uvx (uv) on PATH"),
        ])

    def test_empty_registry(self):
        self.server.route("/registry.json", '{"version":"0","agents":[]}')
        self.assertEqual(self.list_agents(self.server.url("/registry.json")),
                         {"type": "catalog", "registry_version": "0", "cached": False, "agents": []})


if __name__ == "__main__":
    unittest.main()
