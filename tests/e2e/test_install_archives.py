""""install_agent" with tar archives read header by header, and archive URLs read as a standard URL parser reads them."""

import gzip
import io
import os
import subprocess
import tarfile
import unittest

import test_install_agent as install
from host_process import HostProcess


def tar_bytes(*members):
    """A ustar archive of (name, type, data) members, without the closing zero blocks' padding."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for name, kind, data in members:
            info = tarfile.TarInfo(name)
            info.type = kind
            info.mode = 0o755
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


def entry(name, kind, data=b"", mode=0o755):
    """One ustar entry: its header, its data and the zero padding to the block size."""
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.size = len(data)
    return info.tobuf(tarfile.USTAR_FORMAT, "utf-8", "surrogateescape") + data + b"\0" * (-len(data) % 512)


def pax_record(key, value):
    """One PAX extended-header record, "<length> <key>=<value>\\n", its length counting itself."""
    body = b" " + key + b"=" + value + b"\n"
    length = len(body) + 1
    while len(str(length)) + len(body) != length:
        length += 1
    return str(length).encode() + body


END = b"\0" * 1024
RUN = install.script("run")


def with_header(tar, offset, type_flag=None, size=None):
    """`tar` with the header at `offset` given another type flag or declared size, checksum resealed."""
    block = bytearray(tar[offset:offset + 512])
    if type_flag is not None:
        block[156] = ord(type_flag)
    if size is not None:
        block[124:136] = b"%011o\0" % size
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    return tar[:offset] + bytes(block) + tar[offset + 512:]


class InstallArchivesTest(unittest.TestCase):
    """Drives the install fixture of test_install_agent (its registry, server and host helpers)."""

    def setUp(self):
        self.fixture = install.InstallAgentTest("test_no_usable_distribution_and_unknown_id")
        self.fixture.setUp()
        self.addCleanup(self.fixture.tearDown)

    def serve_tar(self, agent_id, tar):
        self.fixture.binary_agent(agent_id, f"/dl/{agent_id}.tar.gz", gzip.compress(tar), "pkg/run")

    def test_type_flags_that_libraries_read_as_files_are_refused(self):
        tar = tar_bytes(("pkg", tarfile.DIRTYPE, b""), ("pkg/run", tarfile.REGTYPE, b"#!/bin/sh\n"),
                        ("pkg/odd", tarfile.REGTYPE, b"odd"))
        for flag in ("Z", "9", "N", "E", "I", "C", "z", "\x01", "D", "V", "S"):
            with self.subTest(flag=flag):
                agent_id = "flag" + str(ord(flag))
                self.serve_tar(agent_id, with_header(tar, 1024 + 512, type_flag=flag))
                self.fixture.expect_error(agent_id, "agent tar archive contains an unsupported link or special file")
                self.assertFalse(os.path.exists(self.fixture.install_dir(agent_id)))

    def test_directory_size_counts_and_its_data_is_never_an_entry(self):
        # The directory's data block holds the header of "pkg/run": honouring the size skips it.
        hidden = tar_bytes(("pkg/run", tarfile.REGTYPE, b""))[:512]
        tar = with_header(tar_bytes(("pkg", tarfile.DIRTYPE, b"")), 0, size=512)
        self.serve_tar("smuggled", tar[:512] + hidden + tar[512:])
        self.fixture.expect_error("smuggled", "registry command pkg/run was not found in the downloaded archive")

        big = with_header(tar_bytes(("pkg", tarfile.DIRTYPE, b"")), 0, size=1073741825)
        self.serve_tar("big", big[:512])
        self.fixture.expect_error("big", "agent archive expands beyond the 1 GiB safety limit")

        # Declared sizes of exactly 1 GiB in all pass, whatever the headers take: the directory's
        # data, zeros in gzip members of 1 MiB each, is read past.
        data_size = (1 << 30) - len(RUN)
        zeros = gzip.compress(b"\0" * (1 << 20))
        whole = with_header(entry("pkg", tarfile.DIRTYPE), 0, size=data_size)
        tar_gz = (gzip.compress(whole) + zeros * (data_size // (1 << 20)) +
                  gzip.compress(b"\0" * (data_size % (1 << 20) + (-data_size % 512)) +
                                entry("pkg/run", tarfile.REGTYPE, RUN) + END))
        self.fixture.binary_agent("exact", "/dl/exact.tar.gz", tar_gz, "pkg/run")
        self.expect_runs("exact")

    def expect_runs(self, agent_id):
        command = os.path.join(self.fixture.install_dir(agent_id), "pkg", "run")
        launch = {"command": command, "args": [], "env": {}}
        self.fixture.expect_installed(agent_id, launch)
        self.assertTrue(os.path.isdir(os.path.dirname(command)))
        self.assertEqual(subprocess.run([command], capture_output=True, timeout=10).stdout, b"run \n")

    def test_directory_stored_as_a_regular_file_named_with_a_slash(self):
        for flag in (tarfile.REGTYPE, tarfile.AREGTYPE):
            with self.subTest(flag=flag):
                agent_id = "olddir" + str(ord(flag))
                self.serve_tar(agent_id, entry("pkg/", flag, mode=0o755) + entry("pkg/run", tarfile.REGTYPE, RUN) + END)
                self.expect_runs(agent_id)

    def test_partial_block_after_the_last_entry_ends_the_archive(self):
        trailers = {"zeros": b"\0" * 100, "block less one": b"\0" * 511, "garbage": b"garbage",
                    "cut header": entry("pkg/more", tarfile.REGTYPE)[:300]}
        for name, trailer in trailers.items():
            with self.subTest(name):
                agent_id = "partial-" + name.replace(" ", "-")
                self.serve_tar(agent_id, entry("pkg", tarfile.DIRTYPE) + entry("pkg/run", tarfile.REGTYPE, RUN) + trailer)
                self.expect_runs(agent_id)
        # As the very first header it is no archive at all.
        self.serve_tar("cut", entry("pkg/run", tarfile.REGTYPE)[:300])
        self.fixture.expect_error("cut", "reading tar entry: tar archive ends inside a header")

    def test_entry_with_an_empty_pax_path_is_skipped(self):
        pax = entry("PaxHeader", tarfile.XHDTYPE, pax_record(b"path", b""))
        self.serve_tar("nopath", entry("pkg", tarfile.DIRTYPE) + pax + entry("pkg/named", tarfile.REGTYPE, b"skipped") +
                       entry("pkg/run", tarfile.REGTYPE, RUN) + END)
        self.expect_runs("nopath")
        self.assertEqual(sorted(os.listdir(self.fixture.install_dir("nopath"))), ["install.json", "pkg"])
        self.assertEqual(os.listdir(os.path.join(self.fixture.install_dir("nopath"), "pkg")), ["run"])

    def test_headers_past_their_bound_are_refused_from_a_small_download(self):
        # Five thousand entries, each after almost 1 MiB of extended headers: 5 GB of headers in a
        # download of 6 MB. Reading stops once the headers pass 256 MiB.
        filler = 1024 * 1024 - 4096
        extended = {"x": pax_record(b"comment", b"c" * filler), "L": b"pkg/run" + b"\0" * filler, "K": b"k" * filler}
        for flag, data in extended.items():
            with self.subTest(flag=flag):
                agent_id = "inflated-" + flag
                piece = entry("././@LongLink", flag.encode(), data) + entry("pkg/run", tarfile.REGTYPE, b"#!\n")
                tar_gz = gzip.compress(piece) * 5000
                self.fixture.binary_agent(agent_id, f"/dl/{agent_id}.tar.gz", tar_gz, "pkg/run")
                self.fixture.expect_error(agent_id, "reading tar entry: tar headers add up to more than 256 MiB")

    def test_international_hosts_are_fetched_by_their_ascii_names(self):
        # The loopback server stands in as the HTTP proxy and sees each archive's absolute URL.
        # Symbols and right-to-left labels, which IDNA2008 refuses but the URL standard takes, are
        # fetched by the name that the HTTP client itself gives them; ASCII hosts as written.
        written = {"umlaut": "http://bücher.example", "upper": "http://BÜCHER.EXAMPLE",
                   "percent": "http://b%C3%BCcher.example", "fullwidth": "http://ＡＢＣ.example",
                   "sharp-s": "http://faß.example", "emoji": "http://💩.example",
                   "emoji-ascii": "http://XN--LS8H.example", "arabic-digits": "http://١٢٣.example",
                   "bad-punycode": "http://xn--zz-.example"}
        fetched = {"umlaut": "http://xn--bcher-kva.example", "upper": "http://xn--bcher-kva.example",
                   "percent": "http://xn--bcher-kva.example", "fullwidth": "http://abc.example",
                   "sharp-s": "http://xn--fa-hia.example", "emoji": "http://xn--ls8h.example",
                   "emoji-ascii": "http://xn--ls8h.example", "arabic-digits": "http://xn--9hbcd.example",
                   "bad-punycode": "http://xn--zz-.example"}
        proxy = self.fixture.server.url("")
        env = {"PATH": self.fixture.bin, "http_proxy": proxy, "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1",
               "all_proxy": "", "ALL_PROXY": ""}
        for agent_id, origin in written.items():
            with self.subTest(agent_id):
                data = gzip.compress(entry("pkg", tarfile.DIRTYPE) + entry("pkg/run", tarfile.REGTYPE, RUN) + END)
                path = f"/dl/{agent_id}.tar.gz"
                self.fixture.server.route(fetched[agent_id] + path, data)
                self.fixture.add_agent(agent_id, {"binary": {install.PLATFORM_KEY: {
                    "archive": origin + path, "cmd": "pkg/run", "sha256": install.sha256(data)}}})
                command = os.path.join(self.fixture.install_dir(agent_id), "pkg", "run")
                with HostProcess(env=env) as host:
                    events = self.fixture.install(agent_id, host=host)
                self.assertEqual(events[0], {"type": "agent_installed", "agent_id": agent_id,
                                             "launch": {"command": command, "args": [], "env": {}}})
                self.assertEqual(len(self.fixture.archive_requests(fetched[agent_id] + path)), 1)

    def test_empty_gzip_stream_is_an_archive_without_entries(self):
        self.fixture.binary_agent("empty", "/dl/empty.tar.gz", gzip.compress(b""), "pkg/run")
        self.fixture.expect_error("empty", "registry command pkg/run was not found in the downloaded archive")

    def test_other_schemes_are_refused_by_name(self):
        for url in ("mailto:a@b.c", "data:application/gzip;base64,AA==", "javascript:void(0)"):
            with self.subTest(url=url):
                self.fixture.add_agent("odd", {"binary": {install.PLATFORM_KEY: {"archive": url, "cmd": "run"}}})
                self.fixture.expect_error(
                    "odd", prefix="agent archive URL must use HTTPS or HTTP; no cached registry was available at ")

    def test_archive_is_fetched_at_its_standard_form(self):
        # No slashes after the scheme and a space in the path: a standard parser reads
        # "http://127.0.0.1:PORT/dl/my%20agent.zip".
        data = install.make_zip("run", install.script("spaced"))
        self.fixture.server.route("/dl/my%20agent.zip", data)
        written = "http:" + self.fixture.server.url("/dl/my agent.zip")[len("http://"):]
        self.fixture.add_agent("spaced", {"binary": {install.PLATFORM_KEY: {
            "archive": written, "cmd": "run", "sha256": install.sha256(data)}}})
        launch = {"command": os.path.join(self.fixture.install_dir("spaced"), "run"), "args": [], "env": {}}
        self.fixture.expect_installed("spaced", launch)
        self.assertEqual(len(self.fixture.archive_requests("/dl/my%20agent.zip")), 1)


if __name__ == "__main__":
    unittest.main()
