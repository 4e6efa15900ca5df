#!/usr/bin/env python3
"""Loopback HTTP/HTTPS fixture server for the client tests.

Records every request (request line, headers, body; a chunked request body
piece by piece as it arrives) to a record file, one event per line:

    REQ   <id> <peer port> <method> <hex target> <version>
    HDR   <id> <hex name> <hex value>
    BODY  <id> <hex bytes>           body with Content-Length
    PIECE <id> <hex bytes>           one chunk of a chunked body
    LAST  <id>                       the terminating chunk
    DONE  <id> <status>              the answer has been sent

Answers are scripted by query parameters of the request target:

    status=N          status code (default 200)
    delay_ms=N        wait before answering (after the request body)
    body=TEXT         answer body (default "ok")
    len=N             answer body of N bytes "x"
    chunks=A,B,...    chunked answer, pieces of A, B, ... bytes
                      (piece i filled with chr(ord('a') + i % 26))
    chunk_delay_ms=N  wait before every piece after the first
    end_delay_ms=N    wait before the terminating chunk
    close=1           answer with "Connection: close"

Other modules extend it: --plugin NAME imports NAME (from this folder or the
Python path) and calls NAME.register(fixture); register adds routes with
fixture.route(path_prefix, function(handler, request_id, body) -> bool), where
a true result means the route has answered. A route added with
fixture.stream_route(path_prefix, function(handler, request_id) -> bool) runs
before the request body is read and reads it itself, piece by piece, with
handler.read_body(request_id, on_piece).

With --also-listen ADDR (repeatable) the server listens on those loopback
addresses too, at the same port; REQ lines then end with the address the
request came in on.

The first line on standard output is "PORT <n>" once the server listens.
"""

import argparse
import binascii
import importlib
import os
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

MAX_BODY = 64 * 1024 * 1024


def _hex(data):
    if isinstance(data, str):
        data = data.encode("latin-1", "replace")
    return binascii.hexlify(data).decode("ascii") or "-"


class Recorder:
    def __init__(self, path):
        self.path = path
        self._lock = threading.Lock()
        self._file = open(path, "a", buffering=1)
        self._next = 0

    def new_id(self):
        with self._lock:
            self._next += 1
            return self._next

    def write(self, *fields):
        line = " ".join(str(f) for f in fields) + "\n"
        with self._lock:
            self._file.write(line)
            self._file.flush()


class Fixture:
    def __init__(self, recorder):
        self.recorder = recorder
        self.routes = []
        self.stream_routes = []
        self.stopping = threading.Event()

    def route(self, prefix, function):
        self.routes.append((prefix, function))

    def stream_route(self, prefix, function):
        self.stream_routes.append((prefix, function))

    def sleep_ms(self, ms):
        if ms > 0:
            self.stopping.wait(ms / 1000.0)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "Fixture"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    @property
    def fixture(self):
        return self.server.fixture

    # -- request side -------------------------------------------------------

    def _read_line(self):
        line = self.rfile.readline(65537)
        if not line:
            raise ConnectionError("connection closed in chunked body")
        return line

    def _read_chunked(self, rid, on_piece=None):
        body = bytearray()
        while True:
            size_line = self._read_line().split(b";", 1)[0].strip()
            size = int(size_line, 16)
            if size == 0:
                while self._read_line() not in (b"\r\n", b"\n"):
                    pass
                self.fixture.recorder.write("LAST", rid)
                return bytes(body)
            if len(body) + size > MAX_BODY:
                raise ValueError("chunked body too large")
            data = self.rfile.read(size)
            if len(data) != size:
                raise ConnectionError("connection closed in chunk")
            self._read_line()
            body.extend(data)
            self.fixture.recorder.write("PIECE", rid, _hex(data))
            if on_piece is not None:
                on_piece(data)

    def _read_body(self, rid, on_piece=None):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            return self._read_chunked(rid, on_piece)
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise ValueError("bad Content-Length")
        data = self.rfile.read(length) if length else b""
        self.fixture.recorder.write("BODY", rid, _hex(data))
        if on_piece is not None and data:
            on_piece(data)
        return data

    read_body = _read_body

    # -- answer side --------------------------------------------------------

    def send_plain(self, rid, status, body, close=False, content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()
        self.fixture.recorder.write("DONE", rid, status)

    def send_chunked(self, rid, status, pieces, chunk_delay_ms, end_delay_ms, close=False):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        for i, piece in enumerate(pieces):
            if i > 0:
                self.fixture.sleep_ms(chunk_delay_ms)
            if self.fixture.stopping.is_set():
                return
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.flush()
        self.fixture.sleep_ms(end_delay_ms)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        self.fixture.recorder.write("DONE", rid, status)

    def _scripted(self, rid, query):
        def number(name, default=0):
            try:
                return int(query.get(name, [default])[0])
            except ValueError:
                return default

        status = number("status", 200)
        close = query.get("close", ["0"])[0] == "1"
        self.fixture.sleep_ms(number("delay_ms"))
        if "chunks" in query:
            sizes = [int(s) for s in query["chunks"][0].split(",") if s.strip()]
            pieces = [bytes([ord("a") + i % 26]) * n for i, n in enumerate(sizes)]
            self.send_chunked(rid, status, pieces, number("chunk_delay_ms"), number("end_delay_ms"), close)
            return
        if "len" in query:
            body = b"x" * min(number("len"), MAX_BODY)
        else:
            body = query.get("body", ["ok"])[0].encode("latin-1", "replace")
        self.send_plain(rid, status, body, close)

    def _handle(self):
        recorder = self.fixture.recorder
        rid = recorder.new_id()
        recorder.write("REQ", rid, self.client_address[1], self.command, _hex(self.path), self.request_version,
                       self.connection.getsockname()[0])
        for name, value in self.headers.items():
            recorder.write("HDR", rid, _hex(name), _hex(value))
        parts = urlsplit(self.path)
        for prefix, function in self.fixture.stream_routes:
            if parts.path.startswith(prefix) and function(self, rid):
                return
        body = self._read_body(rid)
        for prefix, function in self.fixture.routes:
            if parts.path.startswith(prefix) and function(self, rid, body):
                return
        self._scripted(rid, parse_qs(parts.query))

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ValueError, ssl.SSLError, OSError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_OPTIONS = do_PATCH = _handle


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, fixture, tls_context):
        self.fixture = fixture
        self.tls_context = tls_context
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # refuses the certificate cannot stall the accept loop.
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plugin", action="append", default=[])
    parser.add_argument("--also-listen", action="append", default=[])
    args = parser.parse_args()

    for name in [n for n in os.environ if n.lower() in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")]:
        del os.environ[name]
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

    fixture = Fixture(Recorder(args.record))
    for name in args.plugin:
        importlib.import_module(name).register(fixture)

    tls_context = None
    if args.cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(args.cert, args.key)

    servers = []
    # The further addresses take the port the first one got; a port taken
    # there already means starting over on a new one.
    for _attempt in range(50):
        servers = [Server(("127.0.0.1", args.port), fixture, tls_context)]
        port = servers[0].server_address[1]
        try:
            for address in args.also_listen:
                servers.append(Server((address, port), fixture, tls_context))
            break
        except OSError:
            for server in servers:
                server.server_close()
            servers = []
            if args.port:
                raise
    if not servers:
        raise SystemExit("no common port for every address")
    server = servers[0]
    for extra in servers[1:]:
        threading.Thread(target=extra.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()

    def stop(*_):
        fixture.stopping.set()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    # A test program that crashed cannot stop us: leave with it.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    main()
