"""A loopback HTTP(S) server for tests: fixed routes, optional TLS with a throw-away certificate."""

import os
import socket
import ssl
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Route:
    """What one path answers: a status, a body, and how the body's length is told.

    `body` may also be a function that returns the body's pieces one after another (an endless
    generator makes an endless body); then `announced` is the Content-Length told, which need not
    be the truth."""

    def __init__(self, body=b"", status=200, length="header", headers=None, announced=None):
        self.body = body if isinstance(body, bytes) or callable(body) else body.encode()
        self.status = status
        # "header": Content-Length; "close": none, the connection ends the body; "chunked": chunks
        self.length = length
        self.headers = headers or {}
        self.announced = announced

    def pieces(self):
        return self.body() if callable(self.body) else [self.body]


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        with server.lock:
            server.requests.append({"path": self.path, "headers": dict(self.headers)})
            route = server.routes.get(self.path)
        if route is None:
            route = Route(b"not found", status=404)
        self.send_response(route.status)
        for name, value in route.headers.items():
            self.send_header(name, value)
        if route.length == "header":
            self.send_header("Content-Length", str(len(route.body) if route.announced is None else route.announced))
        elif route.length == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        try:
            for piece in route.pieces():
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if route.length == "chunked" else piece)
            if route.length == "chunked":
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            # The client may stop reading once a limit is passed.
            self.close_connection = True


class HttpFixture:
    """A server on 127.0.0.1 on a free port; `tls_dir` makes it HTTPS with a self-signed certificate."""

    def __init__(self, tls_dir=None):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.routes = {}
        self.server.requests = []
        self.server.lock = threading.Lock()
        self.scheme = "http"
        self.cert_file = None
        if tls_dir is not None:
            self.cert_file, key_file = make_self_signed_cert(tls_dir)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.cert_file, key_file)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            self.scheme = "https"
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def url(self, path):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def route(self, path, *args, **kwargs):
        with self.server.lock:
            self.server.routes[path] = Route(*args, **kwargs)

    def requests(self):
        with self.server.lock:
            return list(self.server.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def make_self_signed_cert(directory):
    """Creates cert.pem and key.pem for 127.0.0.1 in `directory` with the openssl command."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return cert, key


def closed_port_url(path="/registry.json"):
    """A loopback URL on which nothing listens (connection refused)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}{path}"


class StallingServer:
    """A loopback server that reads each request and then stalls, as an overloaded or broken server
    does: "headers" mode never answers; "body" mode announces `announced` bytes of body, sends a
    few of them and then goes quiet. Connections stay open until close()."""

    def __init__(self, mode="headers", announced=1_000_000):
        self.mode = mode
        self.announced = announced
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._stalled = []  # connections whose request was read
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stalled(self):
        """How many requests are being held."""
        with self._lock:
            return len(self._stalled)

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._hold, args=(conn,), daemon=True).start()

    def _hold(self, conn):
        request = b""
        try:
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    conn.close()
                    return
                request += chunk
            if self.mode == "body":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n0123456789" % self.announced)
        except OSError:
            conn.close()
            return
        with self._lock:
            if self._closed:
                conn.close()
                return
            self._stalled.append(conn)

    def close(self):
        with self._lock:
            self._closed = True
            held, self._stalled = self._stalled, []
        self._listener.close()
        for conn in held:
            conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
