"""The host driven by flood_agent.py, with its peak resident memory read from /proc.

Each test runs the built host with flood_agent.py and reads the host's peak resident memory
(VmHWM) from /proc: under 256 MiB for a plain build; some also read what it holds once idle
(VmRSS). The sanitizers' own memory is kept out of the figure where it can be (the address
sanitizer's quarantine of freed blocks is made small) and allowed for where it cannot (see
sanitizer_allowance); without the bounds the same scenarios take gigabytes, so the scaled bound
still tells the two apart.
"""

import os
import shutil
import sys
import tempfile
import time
import unittest

from host_process import HostProcess

FLOOD_AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "flood_agent.py")
HOST = os.environ.get("TESKEL_HOST", "")
MiB = 1024 * 1024
PEAK_BOUND = 256 * MiB
SLOW = 300  # seconds; the sanitizer builds escape and parse hundreds of MiB here


def sanitizer_allowance(binary):
    """The factor by which a sanitizer's own memory grows the host's: the thread sanitizer keeps
    several bytes of shadow for each byte touched; the address sanitizer starts at about 90 MiB and
    adds redzones and coarser size classes to every block."""
    if not binary:
        return 1
    with open(binary, "rb") as f:
        image = f.read()
    if b"__tsan_init" in image:
        return 5
    if b"__asan_init" in image:
        return 1.5
    return 1


BOUND = PEAK_BOUND * sanitizer_allowance(HOST)
# What the host may keep, once a flood is over, beyond what it held before it.
KEPT_BOUND = 48 * MiB


def status_bytes(pid, field):
    """A memory figure of the process from /proc/PID/status, in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field}")


def peak_rss(pid):
    return status_bytes(pid, "VmHWM")


def held_rss(pid):
    """The resident memory the process holds now."""
    return status_bytes(pid, "VmRSS")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime of all threads


def wait_until_idle(pid, timeout=SLOW):
    """Waits until the process has used no processor time for three samples in a row."""
    deadline = time.monotonic() + timeout
    last, still = cpu_ticks(pid), 0
    while still < 3:
        if time.monotonic() > deadline:
            raise AssertionError("the host did not settle")
        time.sleep(0.5)
        now = cpu_ticks(pid)
        still = still + 1 if now == last else 0
        last = now


class FloodTest(unittest.TestCase):
    """One host per test, and a workspace and control directory for the flood agent."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="flood-")
        self.workspace = os.path.join(self.dir, "workspace")
        self.control = os.path.join(self.dir, "control")
        os.mkdir(self.workspace)
        os.mkdir(self.control)
        sanitizer = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": (sanitizer + ":" if sanitizer else "") + "quarantine_size_mb=4"}
        self.host = HostProcess(env=env)
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.addCleanup(self.host.close)

    def connect(self, *args, **fields):
        """Connects to the flood agent with the scenario `args`; `fields` go into the command."""
        self.host.send({"type": "connect", "command": sys.executable, "args": [FLOOD_AGENT, *map(str, args)],
                        "cwd": self.workspace, "env": {"TESKEL_FLOOD_DIR": self.control}, **fields})
        self.host.expect_event("connecting")
        self.host.expect_event("connection_progress")
        self.host.expect_event("connected", timeout=SLOW)

    def wait_for_file(self, name, timeout=SLOW):
        path = os.path.join(self.control, name)
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if self.host.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the agent did not write {name}; host stderr: {self.host.stderr()[-2000:]}")
            time.sleep(0.05)
        with open(path) as f:
            return f.read()

    def assert_peak_within_bound(self, bound=BOUND):
        peak = peak_rss(self.host.proc.pid)
        print(f"\n{self.id()}: host peak RSS {peak / MiB:.1f} MiB", file=sys.stderr)
        self.assertLess(peak, bound, f"host peak RSS {peak / MiB:.1f} MiB")

    def assert_rss_near(self, before):
        """The host's memory has come back to within KEPT_BOUND of `before`. Only checked in a plain
        build: a sanitizer's allocator keeps freed blocks for itself whatever the host hands back."""
        now = held_rss(self.host.proc.pid)
        print(f"\n{self.id()}: host RSS {now / MiB:.1f} MiB, {before / MiB:.1f} MiB before", file=sys.stderr)
        if sanitizer_allowance(HOST) == 1:
            self.assertLess(now, before + KEPT_BOUND, f"host RSS {now / MiB:.1f} MiB, {before / MiB:.1f} MiB before")
