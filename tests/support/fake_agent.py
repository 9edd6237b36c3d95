"""A stand-in ACP agent process that hands its pipes to a test: the test plays the agent.

The host starts this program like any agent. It connects to the Unix socket named by the
environment variable TESKEL_FAKE_AGENT_SOCKET (created by fake_agent_control.FakeAgent) and then
relays: every line that it reads on its stdin (from the host) goes to the test, and the bytes that
the test sends are written to its stdout (to the host). Control operations from the test write to
stderr, close stdout, exit, raise a signal or spawn a child that holds stderr open.

Like agents built on the ACP SDK, it exits with status 0 when its stdin ends (after reporting
"eof"), unless TESKEL_FAKE_AGENT_OUTLIVE_STDIN is "1" or the test closed its stdin on purpose.

Socket framing, one JSON object per line in each direction:
  agent -> test: {"kind":"hello","pid":..,"argv":[..],"cwd":..,"env":{..}}   once, first
                 {"kind":"line","b64":..}     one line read from stdin, its line feed included
                 {"kind":"eof"}               stdin reached end of stream
                 {"kind":"done","seq":n,...}  operation n has been carried out (with its results)
  test -> agent: {"op":"write"|"stderr","b64":..,"seq":n}  {"op":"close_stdout"|"close_stdin","seq":n}
                 {"op":"exit","code":c}  {"op":"exit","code":c,"linger":t}  (closes stdout, ends t s later)
                 {"op":"signal","signum":s}  {"op":"spawn_child","seconds":t,"seq":n}  {"op":"ping","seq":n}
                 {"op":"write_filler","count":c}  c bytes of "x" to stdout, no line feed
An operation without "seq" is carried out without a report.
When the test closes its end of the socket, the agent exits with status 0.
"""

import base64
import json
import os
import select
import socket
import subprocess
import sys
import threading
import time

SOCKET_ENV = "TESKEL_FAKE_AGENT_SOCKET"
OUTLIVE_STDIN_ENV = "TESKEL_FAKE_AGENT_OUTLIVE_STDIN"


class Relay:
    def __init__(self, sock, outlive_stdin):
        self.sock = sock
        self.send_lock = threading.Lock()
        self.children = []
        self.outlive_stdin = outlive_stdin
        self.wake_r, self.wake_w = os.pipe()
        self.stdin_closed = threading.Event()  # set once a close_stdin operation closed it

    def report(self, message):
        data = (json.dumps(message, separators=(",", ":")) + "\n").encode()
        with self.send_lock:
            try:
                self.sock.sendall(data)
            except OSError:
                pass  # the test went away; the control loop sees that and exits

    def pump_stdin(self):
        """Forwards each stdin line to the test; a last line without a line feed is forwarded too.
        A close_stdin operation wakes it through `wake`: it closes stdin itself, so that no read
        in progress keeps the pipe open behind the close."""
        pending = b""
        while True:
            ready, _, _ = select.select([0, self.wake_r], [], [])
            if self.wake_r in ready:
                os.close(0)
                self.stdin_closed.set()
                break
            data = os.read(0, 65536)
            if not data:
                break
            pending += data
            *lines, pending = pending.split(b"\n")
            for line in lines:
                self.report({"kind": "line", "b64": base64.b64encode(line + b"\n").decode()})
        if pending:
            self.report({"kind": "line", "b64": base64.b64encode(pending).decode()})
        self.report({"kind": "eof"})
        if not (self.outlive_stdin or self.stdin_closed.is_set()):
            os._exit(0)  # as an SDK agent does once its input has ended

    def carry_out(self, op):
        name = op.get("op")
        result = {}
        try:
            self.perform(name, op, result)
        except OSError as error:  # e.g. the host closed the agent's stdout: the test learns it
            result["error"] = str(error)
        if "seq" in op:
            self.report({"kind": "done", "seq": op["seq"], **result})

    def perform(self, name, op, result):
        if name == "write":
            write_all(1, base64.b64decode(op["b64"]))
        elif name == "stderr":
            write_all(2, base64.b64decode(op["b64"]))
        elif name == "close_stdout":
            os.close(1)
        elif name == "close_stdin":
            os.write(self.wake_w, b"!")
            self.stdin_closed.wait()
        elif name == "exit":
            if "linger" in op:  # as a process that tears down: its output closes, then it ends
                os.close(1)
                time.sleep(float(op["linger"]))
            os._exit(int(op["code"]))
        elif name == "signal":
            os.kill(os.getpid(), int(op["signum"]))
        elif name == "spawn_child":
            # The child inherits only stderr, so the agent's stdout closes with the agent while
            # stderr stays open until the child ends.
            child = subprocess.Popen(
                [sys.executable, "-c", "import sys, time; time.sleep(float(sys.argv[1]))", str(op.get("seconds", 60))],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=None, close_fds=True)
            self.children.append(child)
            result["pid"] = child.pid
        elif name == "write_filler":
            chunk = b"x" * 65536
            left = int(op["count"])
            while left:
                left -= os.write(1, chunk[:min(left, len(chunk))])
        elif name == "ping":
            pass
        else:
            result["error"] = f"unknown operation {name!r}"

    def control_loop(self):
        reader = self.sock.makefile("rb")
        for raw in iter(reader.readline, b""):
            self.carry_out(json.loads(raw))
        os._exit(0)  # the test closed the socket: nothing is left to play


def write_all(fd, data):
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


def main():
    path = os.environ.get(SOCKET_ENV)
    if not path:
        sys.stderr.write(f"fake agent: {SOCKET_ENV} is not set\n")
        return 2
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(path)
    except OSError as error:
        sys.stderr.write(f"fake agent: cannot connect to {path}: {error}\n")
        return 2
    relay = Relay(sock, os.environ.get(OUTLIVE_STDIN_ENV) == "1")
    relay.report({"kind": "hello", "pid": os.getpid(), "argv": sys.argv, "cwd": os.getcwd(), "env": dict(os.environ)})
    threading.Thread(target=relay.pump_stdin, daemon=True).start()
    relay.control_loop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
