"""The test's side of fake_agent.py: the test plays the ACP agent that the host talks to.

    with HostProcess() as host, FakeAgent() as agent:
        host.send(agent.connect_command(session={"mode": "new"}))
        agent.accept()
        agent.handshake(agent_info={"name": "fake", "version": "1.0.0"})
        agent.respond(agent.expect_request("session/new"), {"sessionId": "s1"})
        ...

One FakeAgent is one agent process: it listens on a fresh Unix socket whose path travels to the
agent in the connect command's "env". Every read is bounded by a time-out and fails the test with
an AssertionError that says what was expected and what came instead.
"""

import base64
import collections
import json
import os
import queue
import shutil
import signal
import socket
import sys
import tempfile
import threading

DEFAULT_TIMEOUT = float(os.environ.get("TESKEL_TEST_TIMEOUT", "20"))
FAKE_AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_agent.py")
SOCKET_ENV = "TESKEL_FAKE_AGENT_SOCKET"
OUTLIVE_STDIN_ENV = "TESKEL_FAKE_AGENT_OUTLIVE_STDIN"

_CLOSED = object()  # queue marker: the agent's end of the socket is gone (the process ended)
_RUNNING = object()  # no end marker read yet


def compact(value):
    """JSON text as the host writes it: no blanks, non-ASCII unescaped, key order kept."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Message(dict):
    """One JSON-RPC message that the host wrote to the agent; `raw` is its exact line text."""

    def __init__(self, value, raw):
        super().__init__(value)
        self.raw = raw

    @property
    def kind(self):
        if "method" in self:
            return "request" if "id" in self else "notification"
        return "response"


class FakeAgent:
    def __init__(self, cwd=None, extra_env=None, timeout=DEFAULT_TIMEOUT, outlive_stdin=False):
        """The agent exits with status 0 when its stdin ends, as SDK agents do; `outlive_stdin`
        keeps it running until the test ends it."""
        self.timeout = timeout
        self._dir = tempfile.mkdtemp(prefix="fake-agent-")
        self.socket_path = os.path.join(self._dir, "s")
        self.cwd = cwd if cwd is not None else os.path.join(self._dir, "workspace")
        if cwd is None:
            os.mkdir(self.cwd)
        self.extra_env = dict(extra_env or {})
        if outlive_stdin:
            self.extra_env[OUTLIVE_STDIN_ENV] = "1"
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self.socket_path)
        self._listener.listen(1)
        self._conn = None
        self._lines = queue.Queue()        # host lines, then eof / closed markers, in arrival order
        self._done = queue.Queue()         # answers to operations carried out by the agent
        self._stash = collections.deque()  # messages read ahead by an any_order expectation
        self._seq = 0
        self._next_id = 0
        self._stdin_closed = False
        self._end = _RUNNING               # the first end marker read: every later read answers it
        self.children = []
        self.hello = None

    # -- launching ---------------------------------------------------------------------------
    @property
    def command(self):
        return sys.executable

    def launch(self, extra_env=None):
        """The launch fields of a "connect" command that starts this fake agent."""
        env = {SOCKET_ENV: self.socket_path}
        env.update(self.extra_env)
        env.update(extra_env or {})
        return {"command": self.command, "args": [FAKE_AGENT], "cwd": self.cwd, "env": env}

    def connect_command(self, session=None, **overrides):
        """A complete "connect" command; `session` is the SessionSelection (left out: browse).
        Keyword arguments replace launch fields (e.g. cwd="/nonexistent")."""
        command = {"type": "connect"}
        command.update(self.launch())
        command.update(overrides)
        if session is not None:
            command["session"] = session
        return command

    def accept(self, timeout=None):
        """Waits until the host has started the agent and it has connected back; returns its hello
        (pid, argv, cwd, env as the agent process sees them)."""
        self._listener.settimeout(timeout or self.timeout)
        try:
            self._conn, _ = self._listener.accept()
        except socket.timeout:
            raise AssertionError(f"the host did not start the fake agent within {timeout or self.timeout}s") from None
        self._conn.settimeout(None)
        self._reader = self._conn.makefile("rb")
        first = self._reader.readline()
        if not first:
            raise AssertionError("the fake agent closed its socket before saying hello")
        self.hello = json.loads(first)
        threading.Thread(target=self._pump, daemon=True).start()
        return self.hello

    @property
    def pid(self):
        return self.hello["pid"]

    def _pump(self):
        try:
            for raw in iter(self._reader.readline, b""):
                report = json.loads(raw)
                if report["kind"] == "line":
                    self._lines.put(base64.b64decode(report["b64"]))
                elif report["kind"] == "eof":
                    self._lines.put(None)
                elif report["kind"] == "done":
                    self._done.put(report)
        except (OSError, ValueError):
            pass
        self._lines.put(_CLOSED)
        self._done.put(_CLOSED)

    # -- reading what the host wrote -----------------------------------------------------------
    def read_line(self, timeout=None):
        """The next line from the host as exact bytes, its line feed included (absent only on a
        last line cut off by the end of stream). Fails at end of stream or when the agent is gone."""
        item = self._next_item(timeout)
        if item is None:
            self._stdin_closed = True
            raise AssertionError("the host closed the agent's stdin")
        if item is _CLOSED:
            raise AssertionError("the fake agent process has ended")
        return item

    def _next_item(self, timeout):
        timeout = self.timeout if timeout is None else timeout
        if self._end is not _RUNNING:
            return self._end
        try:
            item = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the host wrote nothing to the agent within {timeout}s") from None
        if item is None or item is _CLOSED:
            self._end = item  # the end of stdin stays the answer, also once the agent has exited
        return item

    def read_message(self, timeout=None):
        """The next JSON-RPC message from the host, parsed (key order kept)."""
        if self._stash:
            return self._stash.popleft()
        line = self.read_line(timeout)
        assert line.endswith(b"\n"), f"host line without line feed: {line!r}"
        text = line[:-1].decode("utf-8")
        try:
            value = json.loads(text)
        except ValueError as error:
            raise AssertionError(f"host wrote a line that is not JSON ({error}): {text!r}") from None
        assert isinstance(value, dict), f"host wrote a non-object message: {text}"
        assert value.get("jsonrpc") == "2.0", f"message without jsonrpc 2.0: {text}"
        return Message(value, text)

    def read_messages(self, count, timeout=None):
        return [self.read_message(timeout) for _ in range(count)]

    def _expect(self, matches, describe, any_order, timeout):
        if not any_order:
            message = self.read_message(timeout)
            assert matches(message), f"\nexpected: {describe}\n     got: {message.raw}"
            return message
        # Look through stashed and new messages; the others stay, in order, for later reads.
        skipped = []
        try:
            while True:
                message = self.read_message(timeout)
                if matches(message):
                    return message
                skipped.append(message)
        except AssertionError as error:
            raise AssertionError(f"{error}; expected {describe}; other messages: {[m.raw for m in skipped]}") from None
        finally:
            self._stash.extendleft(reversed(skipped))

    def expect_request(self, method, any_order=False, timeout=None):
        """Reads a request of `method`; returns it (id, method, params)."""
        return self._expect(lambda m: m.kind == "request" and m["method"] == method,
                            f"a {method!r} request", any_order, timeout)

    def expect_notification(self, method, any_order=False, timeout=None):
        return self._expect(lambda m: m.kind == "notification" and m["method"] == method,
                            f"a {method!r} notification", any_order, timeout)

    def expect_response(self, request_id, any_order=False, timeout=None):
        """Reads the host's answer to the agent's request `request_id` (a result or an error)."""
        return self._expect(lambda m: m.kind == "response" and m.get("id") == request_id,
                            f"the response to request id {request_id!r}", any_order, timeout)

    def expect_result(self, request_id, any_order=False, timeout=None):
        """Reads the answer to `request_id`, asserts it is a success, returns its result."""
        message = self.expect_response(request_id, any_order, timeout)
        assert "result" in message, f"expected a result, got: {message.raw}"
        return message["result"]

    def expect_error(self, request_id, any_order=False, timeout=None):
        """Reads the answer to `request_id`, asserts it is an error, returns the error object."""
        message = self.expect_response(request_id, any_order, timeout)
        assert "error" in message, f"expected an error, got: {message.raw}"
        return message["error"]

    def expect_no_message(self, within=0.3):
        assert not self._stash, f"unexpected message: {self._stash[0].raw}"
        if self._end is not _RUNNING:
            return
        try:
            item = self._lines.get(timeout=within)
        except queue.Empty:
            return
        if item is None or item is _CLOSED:
            self._end = item
            return
        raise AssertionError(f"unexpected message from the host: {item!r}")

    def expect_stdin_closed(self, timeout=None):
        """Asserts that the host closes the agent's stdin (or the agent ends) with nothing before."""
        assert not self._stash, f"unexpected message: {self._stash[0].raw}"
        item = self._next_item(timeout)
        assert item is None or item is _CLOSED, f"expected end of stdin, got: {item!r}"

    def wait_gone(self, timeout=None):
        """Waits until the agent process has ended (its socket end closes with it, e.g. when the
        host kills it); lines that the host wrote meanwhile are discarded."""
        timeout = self.timeout if timeout is None else timeout
        try:
            while self._done.get(timeout=timeout) is not _CLOSED:
                pass
        except queue.Empty:
            raise AssertionError(f"the fake agent process still runs after {timeout}s") from None
        self._done.put(_CLOSED)

    # -- speaking as the agent ---------------------------------------------------------------
    def _op(self, op, wait=True, timeout=None, may_end=False):
        """Has the agent carry out `op`; waits for its report unless `wait` is false (then the
        agent sends none). With `may_end`, an agent that ends before it reports counts as done."""
        if not wait:
            self._conn.sendall((compact(op) + "\n").encode())
            return None
        self._seq += 1
        op["seq"] = self._seq
        self._conn.sendall((compact(op) + "\n").encode())
        timeout = self.timeout if timeout is None else timeout
        try:
            report = self._done.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the fake agent did not carry out {op['op']!r} within {timeout}s") from None
        if report is _CLOSED:
            self._done.put(_CLOSED)
            if may_end:
                return None
            raise AssertionError(f"the fake agent process ended before carrying out {op['op']!r}")
        assert report["seq"] == op["seq"], f"out-of-order agent report {report}"
        if "error" in report:
            raise AssertionError(f"the fake agent could not carry out {op['op']!r}: {report['error']}")
        return report

    def send_raw(self, data):
        """Writes `data` (bytes or str) to the host exactly as given: add the line feed yourself.
        Returns once written, or once the agent has ended: a host that ends the connection on
        what it read may kill the agent before the agent can report the write."""
        if isinstance(data, str):
            data = data.encode()
        self._op({"op": "write", "b64": base64.b64encode(data).decode()}, may_end=True)

    def send(self, message):
        """Writes one line: a dict as compact JSON, a str/bytes as it is; a line feed is added."""
        if isinstance(message, (dict, list)):
            message = compact(message)
        if isinstance(message, str):
            message = message.encode()
        self.send_raw(message + b"\n")

    def respond(self, request, result):
        """Answers a host request (the Message, or its id) with a result."""
        self.send({"jsonrpc": "2.0", "id": _id_of(request), "result": result})

    def respond_error(self, request, code, message, data=None):
        error = {"code": code, "message": message}
        if data is not None:
            error["data"] = data
        self.send({"jsonrpc": "2.0", "id": _id_of(request), "error": error})

    def notify(self, method, params):
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    def request(self, method, params, request_id=None):
        """Sends a request to the host; returns its id (counted from 0 unless given)."""
        if request_id is None:
            request_id = self._next_id
            self._next_id += 1
        self.send({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
        return request_id

    # -- ACP conveniences ----------------------------------------------------------------------
    def handshake(self, protocol_version=1, agent_capabilities=None, agent_info=None, auth_methods=None,
                  timeout=None):
        """Reads "initialize" and answers it; returns the request. Members left as None are left
        out of the answer (agentInfo absent, so "agent": null in "connected")."""
        request = self.expect_request("initialize", timeout=timeout)
        result = {"protocolVersion": protocol_version}
        if agent_capabilities is not None:
            result["agentCapabilities"] = agent_capabilities
        if auth_methods is not None:
            result["authMethods"] = auth_methods
        if agent_info is not None:
            result["agentInfo"] = agent_info
        self.respond(request, result)
        return request

    def new_session(self, session_id="session-1", **fields):
        """Reads "session/new" and answers it with `session_id` and any further fields
        (configOptions=..., modes=...); returns the request."""
        request = self.expect_request("session/new")
        self.respond(request, {"sessionId": session_id, **fields})
        return request

    def update(self, session_id, update):
        """Sends one "session/update" notification."""
        self.notify("session/update", {"sessionId": session_id, "update": update})

    def message_chunk(self, session_id, text):
        self.update(session_id, {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}})

    def request_permission(self, session_id, tool_call, options):
        """Asks the host for permission; returns the request id (read the answer with expect_result)."""
        return self.request("session/request_permission",
                            {"sessionId": session_id, "toolCall": tool_call, "options": options})

    # -- process control -----------------------------------------------------------------------
    def stderr(self, text):
        """Writes text (or bytes) to the agent's stderr; returns once written."""
        if isinstance(text, str):
            text = text.encode()
        self._op({"op": "stderr", "b64": base64.b64encode(text).decode()})

    def close_stdout(self):
        self._op({"op": "close_stdout"})

    def close_stdin(self):
        """Closes the agent's stdin; the agent goes on running. Returns once the pipe is closed,
        so the host's next write to it fails."""
        self._op({"op": "close_stdin"})

    def write_filler(self, count):
        """Starts writing `count` bytes of "x" to the agent's stdout, without a line feed (one
        over-long line made by the agent itself, not carried over the socket); returns at once."""
        self._op({"op": "write_filler", "count": count}, wait=False)

    def exit(self, code=0, linger=None):
        """Ends the agent process with `code`; returns once it has ended. With `linger` (seconds)
        the agent first closes its stdout and ends only that much later."""
        op = {"op": "exit", "code": code}
        if linger is not None:
            op["linger"] = linger
        self._op(op, wait=False)
        self.wait_gone()

    def kill(self, signum=signal.SIGKILL):
        """Raises `signum` in the agent process; returns once it has ended."""
        self._op({"op": "signal", "signum": int(signum)}, wait=False)
        self.wait_gone()

    def spawn_child(self, seconds=60):
        """Starts a child of the agent that holds the agent's stderr open for `seconds`; returns its
        pid. The child is killed when this FakeAgent closes (or with kill_children)."""
        pid = self._op({"op": "spawn_child", "seconds": seconds})["pid"]
        self.children.append(pid)
        return pid

    def kill_children(self):
        for pid in self.children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.children.clear()

    def sync(self):
        """Returns once the agent has carried out every operation sent before."""
        self._op({"op": "ping"})

    def close(self):
        """Closes the socket (a still running agent then exits) and removes the socket directory."""
        self.kill_children()
        if self._conn is not None:
            try:
                self._conn.shutdown(socket.SHUT_RDWR)  # the reader's file keeps the fd open otherwise
            except OSError:
                pass
        for closable in (self._conn, self._listener):
            if closable is not None:
                try:
                    closable.close()
                except OSError:
                    pass
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _id_of(request):
    return request["id"] if isinstance(request, dict) else request


# -- the usual opening of a conversation, as exact event lines -------------------------------------
PROGRESS_INITIALIZE = "Agent process started. Waiting for the ACP handshake\u2026"
PROGRESS_NEW_SESSION = "ACP connected. Creating a new session\u2026"


def open_connection(host, agent, connection_id=1, session=None, **handshake):
    """Sends `agent`'s connect command to `host`, checks "connecting" and the "initialize" progress
    line byte for byte, accepts the agent and answers "initialize" (keyword arguments go to
    FakeAgent.handshake). Returns the host's "connected" event, parsed, after checking its type,
    connection id and agent name; the test checks the rest."""
    command = agent.connect_command(session=session)
    host.send(command)
    host.expect_line({"type": "connecting", "connection_id": connection_id, "command": command["command"]})
    host.expect_line({"type": "connection_progress", "connection_id": connection_id, "stage": "initialize",
                      "message": PROGRESS_INITIALIZE})
    agent.accept()
    agent.handshake(**handshake)
    agent_info = handshake.get("agent_info")
    return host.expect_event("connected", connection_id=connection_id,
                             agent=agent_info["name"] if agent_info else None)


def open_new_session(host, agent, connection_id=1, session_id="session-1", **handshake):
    """open_connection with the selection "new", then answers "session/new" with `session_id`;
    checks the "session" progress line and the "session_started" event (no config options, no
    modes). Returns the "session/new" request that the agent received."""
    open_connection(host, agent, connection_id, session={"mode": "new"}, **handshake)
    host.expect_line({"type": "connection_progress", "connection_id": connection_id, "stage": "session",
                      "message": PROGRESS_NEW_SESSION})
    request = agent.new_session(session_id)
    host.expect_line({"type": "session_started", "session_id": session_id, "method": "new",
                      "config_options": None, "modes": None})
    return request
