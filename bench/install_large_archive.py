"""Installs one large agent archive from a loopback server and reports the time and the host's peak RSS.

The host writes the download to disk as it arrives and unpacks from that file, so its peak resident set
should stay a small constant above idle, whatever the archive's size.
Usage: install_large_archive.py HOST [SIZE_MB] [zip|tar.gz]
"""

import hashlib
import io
import json
import os
import platform
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PLATFORM_KEY = {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}[platform.machine()]
COMMAND = b"#!/bin/sh\necho ok\n"


def build_archive(kind, size):
    payload = os.urandom(size)  # incompressible: the archive is as large as its content
    out = io.BytesIO()
    if kind == "zip":
        with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
            info = zipfile.ZipInfo("agent/bin/agent")
            info.external_attr = 0o100755 << 16
            archive.writestr(info, COMMAND)
            archive.writestr("agent/data.bin", payload)
    else:
        with tarfile.open(fileobj=out, mode="w:gz", compresslevel=1) as archive:
            info = tarfile.TarInfo("agent/bin/agent")
            info.size, info.mode = len(COMMAND), 0o755
            archive.addfile(info, io.BytesIO(COMMAND))
            info = tarfile.TarInfo("agent/data.bin")
            info.size = len(payload)
            archive.addfile(info, io.BytesIO(payload))
    return out.getvalue()


def serve(routes):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            body = routes.get(self.path)
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            view = memoryview(body)
            for at in range(0, len(body), 1 << 20):
                self.wfile.write(view[at:at + (1 << 20)])

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    host = sys.argv[1]
    size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    kind = sys.argv[3] if len(sys.argv) > 3 else "zip"
    archive = build_archive(kind, size_mb << 20)
    ext = ".zip" if kind == "zip" else ".tar.gz"
    routes = {}
    server = serve(routes)
    base = f"http://127.0.0.1:{server.server_address[1]}"
    routes["/agent" + ext] = archive
    routes["/registry.json"] = json.dumps({"version": "bench", "agents": [{
        "id": "big", "name": "Big", "version": "1.0.0", "description": "large archive",
        "distribution": {"binary": {PLATFORM_KEY: {
            "archive": base + "/agent" + ext, "cmd": "agent/bin/agent",
            "sha256": hashlib.sha256(archive).hexdigest()}}}}]}).encode()
    storage = tempfile.mkdtemp(prefix="install-bench-")
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    proc = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        time.sleep(0.2)
        idle = peak_rss_kib(proc.pid)
        start = time.monotonic()
        command = {"type": "install_agent", "agent_id": "big", "storage_dir": storage,
                   "registry_url": base + "/registry.json"}
        proc.stdin.write(json.dumps(command).encode() + b"\n")
        proc.stdin.flush()
        installed_at = None
        while True:
            line = proc.stdout.readline()
            if not line:
                raise SystemExit("host ended before the catalog")
            event = json.loads(line)
            if event["type"] == "error":
                raise SystemExit("install failed: " + event["message"])
            if event["type"] == "agent_installed":
                installed_at = time.monotonic()
            if event["type"] == "catalog":
                break
        peak = peak_rss_kib(proc.pid)
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)
        server.shutdown()
        shutil.rmtree(storage, ignore_errors=True)
    mib = len(archive) / (1 << 20)
    seconds = installed_at - start
    print(f"archive: {kind}, {mib:.1f} MiB")
    print(f"install time (command to agent_installed): {seconds:.2f} s ({mib / seconds:.0f} MiB/s)")
    print(f"host peak RSS: {peak / 1024:.1f} MiB (idle {idle / 1024:.1f} MiB); "
          f"peak over idle = {(peak - idle) / 1024 / mib:.2f} x archive size")


if __name__ == "__main__":
    main()
