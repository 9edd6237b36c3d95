#!/usr/bin/env python3
"""Measures how fast the host relays an agent's session updates to its own stdout.

Usage: relay_throughput.py HOST_BINARY [N] [--profile text|mixed|both] [--writes burst|message]
                           [--cpus calm|H1,H2,A,R] [--check]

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

--cpus places the processes: the host on CPUs H1 and H2, the agent on A, and this script (the
reader of the host's events, as the extension is) on R; "calm" picks the four fastest CPUs by
their pace. The pace of a CPU is how long a fixed loop of Python takes on it: the CPUs of a
virtual machine share physical cores with other guests, and one whose core is busy elsewhere runs
the same code up to twice as slowly, CPU time included, with no steal time to show for it. The
pace is printed before the runs and again after each one, so that a figure can be told from the
machine's state; without --cpus, the processes go wherever the kernel puts them.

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


PACE_LOOP = 300_000
PACE_DRIFT = 1.3  # a CPU this much slower after a run than before it did not stay calm through it


def cpu_pace_ms(cpu):
    """Milliseconds that a fixed loop of Python takes on `cpu`, the best of three."""
    previous = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        best = float("inf")
        for _ in range(3):
            started = time.perf_counter()
            total = 0
            for i in range(PACE_LOOP):
                total += i * i
            best = min(best, time.perf_counter() - started)
        return best * 1000
    finally:
        os.sched_setaffinity(0, previous)


def pace_text(paces):
    return ", ".join(f"{cpu}: {ms:.1f}" for cpu, ms in paces.items())


class Placement:
    """The CPUs of one bench: two for the host, one for the agent, one for the reader of events."""

    def __init__(self, spec):
        available = sorted(os.sched_getaffinity(0))
        paces = {}
        if spec == "calm":
            paces = {cpu: cpu_pace_ms(cpu) for cpu in available}
            print(f"CPU pace (ms of a fixed loop, lower is faster): {pace_text(paces)}")
            cpus = sorted(paces, key=paces.get)[:4]
        else:
            try:
                cpus = [int(cpu) for cpu in spec.split(",")]
            except ValueError:
                raise SystemExit(f"--cpus takes \"calm\" or four CPU numbers separated by commas, got {spec!r}")
        if len(cpus) != 4 or len(set(cpus)) != 4 or not set(cpus) <= set(available):
            raise SystemExit(f"--cpus needs four different CPUs out of {available}, got {cpus}")
        self.host = set(cpus[:2])
        self.agent = cpus[2]
        self.reader = cpus[3]
        self.before = {cpu: paces[cpu] if cpu in paces else cpu_pace_ms(cpu) for cpu in cpus}
        print(f"CPUs: host {cpus[0]},{cpus[1]}, agent {self.agent}, reader {self.reader}; "
              f"pace {pace_text(self.before)}")
        os.sched_setaffinity(0, {self.reader})

    def pin_host(self):
        os.sched_setaffinity(0, self.host)

    def report_pace(self, label):
        after = {cpu: cpu_pace_ms(cpu) for cpu in self.before}  # each probe puts this script back on its CPU
        drifted = [cpu for cpu in after if after[cpu] > self.before[cpu] * PACE_DRIFT]
        print(f"[{label}] pace after: {pace_text(after)}"
              + (f"; CPU {', '.join(map(str, drifted))} ran slower after than before: not a calm run"
                 if drifted else ""))


def send(proc, command):
    proc.stdin.write(json.dumps(command, separators=(",", ":")).encode() + b"\n")
    proc.stdin.flush()


def expected_events(count, profile):
    """The event line the host must write for each line of the agent's burst."""
    for line in relay_flood_agent.burst(count, profile).splitlines():
        update = line[line.index(UPDATE_MEMBER) + len(UPDATE_MEMBER):-2]  # the notification ends in "}}"
        yield b'{"type":"session_update","update":' + update + b"}\n"


def run_host(host_binary, count, workspace, profile="text", check=False, writes="burst", placement=None):
    """Relays one burst; (updates, seconds, host CPU seconds, peak RSS in KiB). With `check`, raises
    AssertionError at the first event that is not the agent's update as it was sent."""
    agent_args = [FLOOD_AGENT, str(count), "--profile", profile, "--writes", writes]
    if placement is not None:
        agent_args += ["--cpu", str(placement.agent)]
    host = subprocess.Popen([host_binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=1 << 20,
                            preexec_fn=placement.pin_host if placement is not None else None)
    try:
        send(host, {"type": "connect", "command": sys.executable, "args": agent_args,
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


def run_cat(path, placement=None):
    started = time.perf_counter()
    cat = subprocess.Popen(["cat", path], stdout=subprocess.PIPE, bufsize=1 << 20,
                           preexec_fn=placement.pin_host if placement is not None else None)
    lines = sum(1 for _ in cat.stdout)
    cat.wait()
    return lines, time.perf_counter() - started


def measure(host_binary, count, profile, check, writes, placement):
    """Runs one profile and prints its figures; True when every update was relayed."""
    with tempfile.TemporaryDirectory(prefix="relay-bench-") as workspace:
        updates, elapsed, cpu, rss = run_host(host_binary, count, workspace, profile, check, writes, placement)
        burst = os.path.join(workspace, "burst.ndjson")
        with open(burst, "wb") as out:
            out.write(relay_flood_agent.burst(count, profile))
        cat_lines, cat_elapsed = run_cat(burst, placement)
        burst_bytes = os.path.getsize(burst)
    print(f"[{profile}] updates relayed: {updates} of {count} ({burst_bytes / 1e6:.1f} MB from the agent)"
          + (", each as the agent sent it" if check and updates == count else ""))
    print(f"[{profile}] host: {elapsed:.3f} s, {updates / elapsed:,.0f} updates/s, "
          f"{burst_bytes / elapsed / 1e6:.1f} MB/s in, {cpu:.3f} s CPU ({cpu / max(updates, 1) * 1e6:.2f} us/update), "
          f"peak RSS {rss / 1024:.1f} MiB")
    print(f"[{profile}] cat through a pipe: {cat_elapsed:.3f} s, {cat_lines / cat_elapsed:,.0f} lines/s, "
          f"{burst_bytes / cat_elapsed / 1e6:.1f} MB/s")
    if placement is not None:
        placement.report_pace(profile)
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
    cpus = None
    if "--cpus" in args:
        at = args.index("--cpus")
        cpus = args[at + 1]
        del args[at:at + 2]
    if not args or profile not in ("text", "mixed", "both") or writes not in ("burst", "message"):
        raise SystemExit(__doc__)
    host_binary = args[0]
    count = int(args[1]) if len(args) > 1 else 200000
    placement = Placement(cpus) if cpus is not None else None
    ok = True
    if profile in ("text", "both"):
        ok &= measure(host_binary, count, "text", check, writes, placement)
    if profile in ("mixed", "both"):
        ok &= measure(host_binary, max(count // 4, 1), "mixed", check, writes, placement)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
