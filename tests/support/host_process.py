"""Runs the built host as the extension does: command lines in on stdin, event lines out on stdout."""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading

HOST = os.environ.get("TESKEL_HOST", "")
SOURCE_DIR = os.environ.get("TESKEL_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
DEFAULT_TIMEOUT = float(os.environ.get("TESKEL_TEST_TIMEOUT", "20"))


class HostProcess:
    """One host process. Events are read on a thread so that a test never blocks forever."""

    def __init__(self, env=None, cwd=None, binary=None, read_stderr=True, stderr=subprocess.PIPE):
        """`read_stderr=False` leaves the host's stderr pipe unread, as some extensions do. `stderr`
        may name a descriptor to give the host as its stderr instead of a pipe (Node gives its
        children a socket); the test reads it itself."""
        binary = binary or HOST
        if not binary:
            raise RuntimeError("TESKEL_HOST is not set: run the tests through ctest")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
            env=full_env, cwd=cwd)
        self._lines = queue.Queue()
        self._stderr = bytearray()
        threading.Thread(target=self._pump_stdout, daemon=True).start()
        self._stderr_thread = threading.Thread(target=self._pump_stderr, daemon=True)
        if read_stderr and self.proc.stderr is not None:
            self._stderr_thread.start()

    def _pump_stdout(self):
        for raw in iter(self.proc.stdout.readline, b""):
            self._lines.put(raw)
        self._lines.put(None)

    def _pump_stderr(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self._stderr.extend(chunk)

    # -- input -------------------------------------------------------------------------------
    def send(self, command):
        """Sends a dict as one compact JSON line, or a str/bytes line as it is (a "\\n" is added)."""
        if isinstance(command, (dict, list)):
            line = json.dumps(command, separators=(",", ":"), ensure_ascii=False).encode()
        elif isinstance(command, str):
            line = command.encode()
        else:
            line = bytes(command)
        self.send_raw(line + b"\n")

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_stdin(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()

    # -- output ------------------------------------------------------------------------------
    def read_line(self, timeout=DEFAULT_TIMEOUT):
        """The next event line as exact text (without its "\\n"); None at end of output."""
        try:
            raw = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no event within {timeout}s; stderr: {self.stderr()!r}") from None
        if raw is None:
            self._lines.put(None)
            return None
        assert raw.endswith(b"\n"), f"event line without line feed: {raw!r}"
        return raw[:-1].decode("utf-8")

    def read_event(self, timeout=DEFAULT_TIMEOUT):
        line = self.read_line(timeout)
        if line is None:
            raise AssertionError(f"host output ended; stderr: {self.stderr()!r}")
        return json.loads(line)

    def expect_line(self, expected, timeout=DEFAULT_TIMEOUT):
        """Asserts the next line byte for byte; `expected` may be a dict (compact JSON, key order kept)."""
        if not isinstance(expected, str):
            expected = json.dumps(expected, separators=(",", ":"), ensure_ascii=False)
        line = self.read_line(timeout)
        assert line == expected, f"\nexpected: {expected}\n     got: {line}"
        return line

    def expect_event(self, event_type, timeout=DEFAULT_TIMEOUT, **fields):
        """Reads the next event; asserts its "type" and the given fields (exact values); returns it."""
        event = self.read_event(timeout)
        assert event.get("type") == event_type, f"expected a {event_type!r} event, got: {event}"
        for key, value in fields.items():
            assert event.get(key) == value, f"{event_type} event: {key} is {event.get(key)!r}, expected {value!r}; event: {event}"
        return event

    def read_until(self, event_type, timeout=DEFAULT_TIMEOUT):
        """Reads events up to and including the first of `event_type`; returns them all."""
        seen = []
        while True:
            event = self.read_event(timeout)
            seen.append(event)
            if event.get("type") == event_type:
                return seen

    def expect_no_event(self, within=0.3):
        try:
            raw = self._lines.get(timeout=within)
        except queue.Empty:
            return
        if raw is None:
            self._lines.put(None)
            return
        raise AssertionError(f"unexpected event: {raw!r}")

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the process to exit; returns its status."""
        code = self.proc.wait(timeout=timeout)
        if self._stderr_thread.is_alive():
            self._stderr_thread.join(timeout=5)
        return code

    def stderr(self):
        return bytes(self._stderr).decode("utf-8", "replace")

    def close(self):
        self.close_stdin()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def host_wrapper(test, body):
    """A shell script to start as the host (HostProcess(binary=...)) that runs `body`, a shell line
    that starts "$TESKEL_HOST" under some condition: a limit, a filter, a namespace. Removed when
    the test ends."""
    folder = tempfile.mkdtemp(prefix="host-wrapper-")
    test.addCleanup(shutil.rmtree, folder, True)
    wrapper = os.path.join(folder, "host")
    with open(wrapper, "w") as script:
        script.write(f"#!/bin/sh\n{body}\n")
    os.chmod(wrapper, 0o755)
    return wrapper
