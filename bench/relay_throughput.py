#!/usr/bin/env python3
"""Measures how fast the host relays an agent's session updates to its own stdout.

Usage: relay_throughput.py HOST_BINARY [N] [--profile text|mixed|both] [--writes burst|message] [--check]

The host connects to relay_flood_agent.py (session "new"); one prompt makes the agent write its
burst of "session/update" lines at once: N text chunks of 200 bytes for the "text" profile, N/4
interleaved tool calls, tool call updates with diffs of about 2 KB, plans and message chunks for
the "mixed" one ("both", the default, runs one after the other). The time from sending the prompt
to reading "turn_completed" gives updates/s; all "session_update" event lines must arrive before
it. The host's CPU time over the turn and its peak resident set (VmHWM) are read from /proc when
the turn has completed. As the ceiling, the same lines are read through a pipe from `cat` by the
same reader.

--writes chooses how the agent writes (relay_flood_agent.py): "burst" (the default here) writes all
the notifications at once, so that the host is the slower side and the figures are its own pace;
"message" writes each one with a write of its own, as agents built on the SDK do, so that the host
reads them as they come (the agent, a Python script, is then about as fast as the host).

--check compares every relayed event with the update the agent sent, byte for byte: the agent
writes each update in the host's own form, so its event must be
{"type":"session_update","update":<the agent's bytes>}.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import relay_flood_agent  # noqa: E402

FLOOD_AGENT = os.path.join(HERE, "relay_flood_agent.py")
UPDATE_PREFIX = b'{"type":"session_update",'
DONE_PREFIX = b'{"type":"turn_completed",'
UPDATE_MEMBER = b',"update":'


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def cpu_seconds(pid):
    """User plus system CPU time that the process has used so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def send(proc, command):
    proc.stdin.write(json.dumps(command, separators=(",", ":")).encode() + b"\n")
    proc.stdin.flush()


def expected_events(count, profile):
    """The event line the host must write for each line of the agent's burst."""
    for line in relay_flood_agent.burst(count, profile).splitlines():
        update = line[line.index(UPDATE_MEMBER) + len(UPDATE_MEMBER):-2]  # the notification ends in "}}"
        yield b'{"type":"session_update","update":' + update + b"}\n"


def run_host(host_binary, count, workspace, profile="text", check=False, writes="burst"):
    """Relays one burst; (updates, seconds, host CPU seconds, peak RSS in KiB). With `check`, raises
    AssertionError at the first event that is not the agent's update as it was sent."""
    host = subprocess.Popen([host_binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=1 << 20)
    try:
        send(host, {"type": "connect", "command": sys.executable,
                    "args": [FLOOD_AGENT, str(count), "--profile", profile, "--writes", writes],
                    "cwd": workspace, "session": {"mode": "new"}})
        for line in host.stdout:
            event = json.loads(line)
            if event["type"] == "session_started":
                break
            if event["type"] in ("error", "disconnected"):
                raise SystemExit(f"connection failed: {line.decode().strip()}")
        else:
            raise SystemExit("host output ended before session_started")
        expected = iter(expected_events(count, profile)) if check else None
        updates = 0
        cpu_before = cpu_seconds(host.pid)
        started = time.perf_counter()
        send(host, {"type": "prompt", "text": "flood"})
        for line in host.stdout:
            if line.startswith(UPDATE_PREFIX):
                if expected is not None:
                    want = next(expected, b"(no more updates)")
                    if line != want:
                        raise AssertionError(f"update {updates} differs:\n  sent    {want[:400]!r}\n"
                                             f"  relayed {line[:400]!r}")
                updates += 1
            elif line.startswith(DONE_PREFIX):
                break
            elif not line.startswith(b'{"type":"turn_started"'):
                raise SystemExit(f"unexpected event: {line[:300].decode(errors='replace')}")
        else:
            raise SystemExit("host output ended before turn_completed")
        elapsed = time.perf_counter() - started
        return updates, elapsed, cpu_seconds(host.pid) - cpu_before, peak_rss_kib(host.pid)
    finally:
        host.stdin.close()
        try:
            host.wait(timeout=30)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()


def run_cat(path):
    started = time.perf_counter()
    cat = subprocess.Popen(["cat", path], stdout=subprocess.PIPE, bufsize=1 << 20)
    lines = sum(1 for _ in cat.stdout)
    cat.wait()
    return lines, time.perf_counter() - started


def measure(host_binary, count, profile, check, writes):
    """Runs one profile and prints its figures; True when every update was relayed."""
    with tempfile.TemporaryDirectory(prefix="relay-bench-") as workspace:
        updates, elapsed, cpu, rss = run_host(host_binary, count, workspace, profile, check, writes)
        burst = os.path.join(workspace, "burst.ndjson")
        with open(burst, "wb") as out:
            out.write(relay_flood_agent.burst(count, profile))
        cat_lines, cat_elapsed = run_cat(burst)
        burst_bytes = os.path.getsize(burst)
    print(f"[{profile}] updates relayed: {updates} of {count} ({burst_bytes / 1e6:.1f} MB from the agent)"
          + (", each as the agent sent it" if check and updates == count else ""))
    print(f"[{profile}] host: {elapsed:.3f} s, {updates / elapsed:,.0f} updates/s, "
          f"{burst_bytes / elapsed / 1e6:.1f} MB/s in, {cpu:.3f} s CPU ({cpu / max(updates, 1) * 1e6:.2f} us/update), "
          f"peak RSS {rss / 1024:.1f} MiB")
    print(f"[{profile}] cat through a pipe: {cat_elapsed:.3f} s, {cat_lines / cat_elapsed:,.0f} lines/s, "
          f"{burst_bytes / cat_elapsed / 1e6:.1f} MB/s")
    return updates == count


def main():
    args = [arg for arg in sys.argv[1:] if arg != "--check"]
    check = len(args) != len(sys.argv) - 1
    profile = "both"
    if "--profile" in args:
        at = args.index("--profile")
        profile = args[at + 1]
        del args[at:at + 2]
    writes = "burst"
    if "--writes" in args:
        at = args.index("--writes")
        writes = args[at + 1]
        del args[at:at + 2]
    if not args or profile not in ("text", "mixed", "both") or writes not in ("burst", "message"):
        raise SystemExit(__doc__)
    host_binary = args[0]
    count = int(args[1]) if len(args) > 1 else 200000
    ok = True
    if profile in ("text", "both"):
        ok &= measure(host_binary, count, "text", check, writes)
    if profile in ("mixed", "both"):
        ok &= measure(host_binary, max(count // 4, 1), "mixed", check, writes)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
