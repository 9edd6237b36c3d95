#!/usr/bin/env python3
"""Measures what wide objects and long lists from outside cost the host.

Usage: wide_inputs.py HOST_BINARY [--keys N] [--only relay|terminal|connect|registry]

Rows (each with the wall time from sending the input to the host's answer, and the host's CPU time
over it, read from /proc):
  relay     one "session/update" whose tool call's rawInput holds N keys (default 160000), then one
            of 2N keys, after an untimed one of 2N: the host must relay each in well under a
            second, and twice the keys must cost about twice the time;
  terminal  a "terminal/create" whose env lists 40000 variables;
  connect   a "connect" command whose env holds 100000 variables, up to the agent's start;
  registry  a "list_agents" whose registry document gives an npx agent an env of 100000 variables,
            up to the catalog.
The agent is the tests' scriptable fake agent (tests/support), so the relay row's wall time also
holds the moving of the line through the fake agent's socket; the host's CPU time is its own.
"""

import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from fake_agent_control import FakeAgent, compact, open_new_session  # noqa: E402
from host_process import HostProcess  # noqa: E402
from http_fixture import HttpFixture  # noqa: E402

TIMEOUT = 600
SESSION = "session-1"


def cpu_seconds(pid):
    """User plus system CPU time that the process has used so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def short_names(count):
    """Distinct variable names of five characters: so many still fit the kernel's limit on the
    environment of a new process."""
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    out = []
    for i in range(count):
        name = ""
        for _ in range(4):
            name = digits[i % 36] + name
            i //= 36
        out.append("V" + name)
    return out


class Clock:
    """Wall time and the host's CPU time from its start to `stop`."""

    def __init__(self, host):
        self.pid = host.proc.pid
        self.cpu = cpu_seconds(self.pid)
        self.wall = time.perf_counter()

    def stop(self):
        return time.perf_counter() - self.wall, cpu_seconds(self.pid) - self.cpu


def report(label, wall, cpu):
    print(f"{label}: {wall:.3f} s wall, {cpu:.3f} s host CPU", flush=True)
    return wall, cpu


def relay(binary, keys):
    workspace = tempfile.mkdtemp(prefix="wide-bench-")
    try:
        with HostProcess(binary=binary) as host, FakeAgent(cwd=workspace, timeout=TIMEOUT) as agent:
            open_new_session(host, agent, session_id=SESSION)
            figures = []
            # The first, untimed, leaves the host's buffers and heap grown, as a long-running host has them.
            for count in (2 * keys, keys, 2 * keys):
                members = ",".join(f'"k{i}":{i}' for i in range(count))
                line = ('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"%s","update":'
                        '{"sessionUpdate":"tool_call","toolCallId":"c","title":"Wide","rawInput":{%s}}}}'
                        % (SESSION, members))
                clock = Clock(host)
                agent.send(line)
                event = host.read_line(timeout=TIMEOUT)
                assert event.startswith('{"type":"session_update"'), event[:200]
                wall, cpu = clock.stop()
                figures.append((count, wall, cpu, len(line)))
            figures = [report(f"relay of one update of {count} keys ({size / 1e6:.1f} MB)", wall, cpu)
                       for count, wall, cpu, size in figures[1:]]
            print(f"relay: {2 * keys} keys cost {figures[1][1] / max(figures[0][1], 1e-9):.2f} times the host CPU "
                  f"of {keys}", flush=True)
    finally:
        shutil.rmtree(workspace, ignore_errors=True)


def terminal(binary, count=40_000):
    workspace = tempfile.mkdtemp(prefix="wide-bench-")
    try:
        with HostProcess(binary=binary) as host, FakeAgent(cwd=workspace, timeout=TIMEOUT) as agent:
            open_new_session(host, agent, session_id=SESSION)
            env = [{"name": name, "value": "x"} for name in short_names(count)]
            clock = Clock(host)
            asked = agent.request("terminal/create", {"sessionId": SESSION, "command": "/bin/true", "env": env})
            answer = agent.expect_response(asked, timeout=TIMEOUT)
            report(f"terminal/create with {count} env entries", *clock.stop())
            assert "result" in answer, answer
    finally:
        shutil.rmtree(workspace, ignore_errors=True)


def connect(binary, count=100_000):
    with HostProcess(binary=binary) as host, FakeAgent(timeout=TIMEOUT) as agent:
        command = agent.connect_command()
        command["env"] = {**{name: "" for name in short_names(count)}, **command["env"]}
        text = compact(command)
        clock = Clock(host)
        host.send(text)
        agent.accept(timeout=TIMEOUT)
        report(f"connect with {count} env entries, up to the agent's start", *clock.stop())


def registry(binary, count=100_000):
    tmp = tempfile.mkdtemp(prefix="wide-bench-")
    try:
        tools = os.path.join(tmp, "bin")
        os.makedirs(tools)
        npx = os.path.join(tools, "npx")
        with open(npx, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(npx, 0o755)
        env = {name: "" for name in short_names(count)}
        document = compact({"version": "1", "agents": [{"id": "wide", "name": "Wide", "version": "1.0.0",
                                                        "description": "d",
                                                        "distribution": {"npx": {"package": "p", "env": env}}}]})
        with HttpFixture() as server, HostProcess(binary=binary, env={"PATH": tools}) as host:
            server.route("/registry.json", document)
            clock = Clock(host)
            host.send({"type": "list_agents", "storage_dir": os.path.join(tmp, "store"),
                       "registry_url": server.url("/registry.json")})
            host.expect_line('{"type":"catalog_loading"}', timeout=TIMEOUT)
            host.expect_event("catalog", timeout=TIMEOUT)
            report(f"list_agents with an env of {count} entries in the registry", *clock.stop())
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    args = sys.argv[1:]
    keys = 160_000
    if "--keys" in args:
        at = args.index("--keys")
        keys = int(args[at + 1])
        del args[at:at + 2]
    only = None
    if "--only" in args:
        at = args.index("--only")
        only = args[at + 1]
        del args[at:at + 2]
    if len(args) != 1 or only not in (None, "relay", "terminal", "connect", "registry"):
        raise SystemExit(__doc__)
    binary = os.path.abspath(args[0])
    if only in (None, "relay"):
        relay(binary, keys)
    if only in (None, "terminal"):
        terminal(binary)
    if only in (None, "connect"):
        connect(binary)
    if only in (None, "registry"):
        registry(binary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
