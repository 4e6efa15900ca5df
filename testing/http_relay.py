"""The session server's HTTP side, as a plugin of http_fixture.py
(--plugin http_relay): it relays the byte stream of the HTTP transporters to
a byte server on 127.0.0.1.

    GET  /gettoken/                 opens a TCP connection to the byte server,
                                    answers a new token
    POST /send/?...&token=T         writes the body to T's connection; a
    PUT  /send/?...&chunked=1       chunked body is written piece by piece
                                    as it arrives, answered after its end
    GET  /recv/?...&token=T         long poll: what T's connection has read,
                                    an empty 200 when nothing came within
                                    poll_ms, 410 once the byte server closed
    GET  /recv/?...&chunked=1       streaming chunked answer: every piece as
                                    it arrives; ends after idle_ms without
    POST /transfertest?...&testguid=G&mode=send   stores the body under G
    GET  /transfertest?...&testguid=G&mode=recv   answers it as one chunk and
                                    keeps the answer open (keep_open_ms, or
                                    until the client goes)
    GET  /relay/config?name=value&...   settings, below; answers "ok"

Settings (/relay/config):
    target=PORT            the byte server's port
    target_host=ADDRESS    the byte server's address (127.0.0.1)
    sink=1                 no byte server: sessions drop what is sent
    mode=normal            as above
    mode=buffering         like a buffering proxy: the transfer test's
                           receive half arrives only when its answer has
                           completed, after hold_ms
    mode=nochunkedupload   every chunked request body gets 411
    poll_ms, idle_ms, keep_open_ms, hold_ms   the times above
    token_delay_ms=N       the token answer waits N ms
    send_delay_ms=N        a send's answer waits N ms after its body
    next_token=HEX         the next token answer carries these bytes once
                           (empty: an empty token)
    token_status, send_status, recv_status=N   answer N instead (0: off)
    recv_fill=N            the next /recv/ answers N filler bytes (a poll:
                           as its body; a chunked receive: as one chunk
                           before the session's bytes); then it clears
    fail_recv_session=K    the next /recv/ of the K-th token handed out
                           since the relay started (0: the first) answers
                           500 once; then the setting clears (-1: off)
    transfer_body=HEX      the transfer test's receive half answers these
                           bytes instead of the stored ones (- : off)
    transfer_pieces=A,B,.. ... in pieces of these sizes (empty: one piece),
    transfer_piece_ms=N    ... N ms apart,
    transfer_end=1         ... and ends the answer after them

Query values are taken as they stand (no percent or plus decoding), as the
session server reads the token.
"""

import base64
import binascii
import os
import select
import socket
import threading
import time
from urllib.parse import urlsplit

_lock = threading.Lock()
_settings = {
    "target": 0,
    "target_host": "127.0.0.1",
    "sink": 0,
    "mode": "normal",
    "poll_ms": 20000,
    "idle_ms": 20000,
    "keep_open_ms": 30000,
    "hold_ms": 8000,
    "token_delay_ms": 0,
    "send_delay_ms": 0,
    "token_status": 0,
    "send_status": 0,
    "recv_status": 0,
    "fail_recv_session": -1,
    "recv_fill": 0,
    "transfer_body": None,
    "transfer_pieces": [],
    "transfer_piece_ms": 0,
    "transfer_end": False,
}
_next_tokens = []
_sessions = {}
_tokens_handed_out = 0
_transfers = {}
_transfers_changed = threading.Condition(_lock)
_fixture = None


def _setting(name):
    with _lock:
        return _settings[name]


def _query(path):
    values = {}
    for part in urlsplit(path).query.split("&"):
        if not part:
            continue
        name, _, value = part.partition("=")
        values.setdefault(name, value)
    return values


def _unhex(text):
    if text in ("", "-"):
        return b""
    return binascii.unhexlify(text)


class Session:
    """One TCP connection to the byte server and what it has read."""

    def __init__(self, sock, index):
        self.sock = sock
        self.index = index  # in the order the tokens were handed out
        self.changed = threading.Condition()
        self.buffer = bytearray()
        self.closed = False
        if sock is not None:
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                with self.changed:
                    self.buffer.extend(data)
                    self.changed.notify_all()
        except OSError:
            pass
        with self.changed:
            self.closed = True
            self.changed.notify_all()

    def write(self, data):
        if self.sock is not None:
            self.sock.sendall(data)

    def take(self, wait_s):
        """What has been read; waits up to wait_s for the first byte."""
        with self.changed:
            self.changed.wait_for(lambda: self.buffer or self.closed or _fixture.stopping.is_set(), wait_s)
            data = bytes(self.buffer)
            self.buffer.clear()
            return data, self.closed


def _answer(handler, rid, status, body=b"", close=False):
    handler.send_plain(rid, status, body, close, "application/octet-stream")


def _chunk(handler, data):
    handler.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
    handler.wfile.flush()


def _start_chunked(handler, status=200):
    handler.send_response(status)
    handler.send_header("Content-Type", "application/octet-stream")
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    handler.wfile.flush()


def _end_chunked(handler, rid, status=200):
    handler.wfile.write(b"0\r\n\r\n")
    handler.wfile.flush()
    _fixture.recorder.write("DONE", rid, status)


def _is_chunked(handler):
    return "chunked" in (handler.headers.get("Transfer-Encoding") or "").lower()


def _client_gone(handler, wait_s):
    """Waits up to wait_s; true when the client closed its side meanwhile."""
    try:
        readable, _, _ = select.select([handler.connection], [], [], wait_s)
        if not readable:
            return False
        return handler.connection.recv(1) == b""
    except (OSError, ValueError):
        return True


def _session_of(query):
    with _lock:
        return _sessions.get(query.get("token"))


# -- routes ----------------------------------------------------------------


def _config(handler, rid, body):
    with _lock:
        for name, value in _query(handler.path).items():
            if name in ("mode", "target_host"):
                _settings[name] = value
            elif name == "next_token":
                _next_tokens.append(_unhex(value))
            elif name == "transfer_body":
                _settings["transfer_body"] = None if value == "-" else _unhex(value)
            elif name == "transfer_pieces":
                _settings["transfer_pieces"] = [int(v) for v in value.split(",") if v]
            elif name == "transfer_end":
                _settings["transfer_end"] = value == "1"
            elif name in _settings:
                _settings[name] = int(value)
    _answer(handler, rid, 200, b"ok")
    return True


def _new_token():
    with _lock:
        if _next_tokens:
            return _next_tokens.pop(0)
    # Base64, as the session server's tokens may be.
    return base64.b64encode(os.urandom(13))


def _gettoken(handler, rid, body):
    global _tokens_handed_out
    _fixture.sleep_ms(_setting("token_delay_ms"))
    status = _setting("token_status")
    if status:
        _answer(handler, rid, status)
        return True
    sock = None
    if not _setting("sink"):
        try:
            sock = socket.create_connection((_setting("target_host"), _setting("target")), timeout=5)
            sock.settimeout(None)
        except OSError:
            _answer(handler, rid, 503)
            return True
    token = _new_token()
    with _lock:
        index = _tokens_handed_out
        _tokens_handed_out += 1
        _sessions[token.split(b"\0", 1)[0].decode("latin-1")] = Session(sock, index)
    _answer(handler, rid, 200, token)
    return True


def _send(handler, rid):
    query = _query(handler.path)
    chunked = _is_chunked(handler)
    if chunked and _setting("mode") == "nochunkedupload":
        _answer(handler, rid, 411, close=True)
        return True
    session = _session_of(query)
    status = _setting("send_status")
    if session is None or status:
        if chunked:
            # An upload may stay open for megabytes: refused at once.
            _answer(handler, rid, status or 404, close=True)
            return True
        handler.read_body(rid)
        _answer(handler, rid, status or 404)
        return True
    try:
        handler.read_body(rid, session.write)
    except OSError:
        _answer(handler, rid, 502, close=True)
        return True
    _fixture.sleep_ms(_setting("send_delay_ms"))
    _answer(handler, rid, 200)
    return True


def _fails_once(session):
    with _lock:
        if session is None or _settings["fail_recv_session"] != session.index:
            return False
        _settings["fail_recv_session"] = -1
        return True


def _take_fill():
    with _lock:
        size = _settings["recv_fill"]
        _settings["recv_fill"] = 0
    return b"\xa5" * size


def _recv(handler, rid, body):
    query = _query(handler.path)
    session = _session_of(query)
    if _fails_once(session):
        _answer(handler, rid, 500)
        return True
    status = _setting("recv_status")
    if session is None or status:
        _answer(handler, rid, status or 404)
        return True
    fill = _take_fill()
    if query.get("chunked") != "1":
        if fill:
            try:
                _answer(handler, rid, 200, fill)
            except OSError:
                handler.close_connection = True
            return True
        data, closed = session.take(_setting("poll_ms") / 1000.0)
        _answer(handler, rid, 410 if closed and not data else 200, data)
        return True
    with session.changed:
        gone = session.closed and not session.buffer
    if gone:
        _answer(handler, rid, 410)
        return True
    _start_chunked(handler)
    if fill:
        try:
            _chunk(handler, fill)
        except OSError:
            handler.close_connection = True
            return True
    idle = _setting("idle_ms") / 1000.0
    while not _fixture.stopping.is_set():
        data, closed = session.take(idle)
        if not data:
            break
        _chunk(handler, data)
    _end_chunked(handler, rid)
    return True


def _transfertest(handler, rid):
    query = _query(handler.path)
    guid = query.get("testguid", "")
    mode = _setting("mode")
    if query.get("mode") == "send":
        if _is_chunked(handler) and mode == "nochunkedupload":
            _answer(handler, rid, 411, close=True)
            return True
        data = handler.read_body(rid)
        with _transfers_changed:
            _transfers[guid] = data
            _transfers_changed.notify_all()
        _answer(handler, rid, 200)
        return True

    handler.read_body(rid)
    with _transfers_changed:
        _transfers_changed.wait_for(lambda: guid in _transfers, 5)
        data = _transfers.get(guid)
    if data is None:
        _answer(handler, rid, 404)
        return True
    with _lock:
        override = _settings["transfer_body"]
        sizes = list(_settings["transfer_pieces"])
        piece_ms = _settings["transfer_piece_ms"]
        end = _settings["transfer_end"]
        keep_open = _settings["keep_open_ms"] / 1000.0
        hold = _settings["hold_ms"]
    if override is not None:
        data = override
    if mode == "buffering":
        # The whole answer at once, when it has completed.
        _fixture.sleep_ms(hold)
        _answer(handler, rid, 200, data)
        return True
    pieces = []
    rest = data
    for size in sizes:
        pieces.append(rest[:size])
        rest = rest[size:]
    if rest or not pieces:
        pieces.append(rest)
    _start_chunked(handler)
    for i, piece in enumerate(pieces):
        if i > 0:
            _fixture.sleep_ms(piece_ms)
        if piece:
            _chunk(handler, piece)
    if not end:
        deadline = time.monotonic() + keep_open
        while not _fixture.stopping.is_set() and time.monotonic() < deadline:
            if _client_gone(handler, min(0.2, max(0.0, deadline - time.monotonic()))):
                handler.close_connection = True
                return True
    _end_chunked(handler, rid)
    return True


# Requests of a transporter carry its path prefix in front of these.
_ROUTES = (("/gettoken/", _gettoken), ("/recv/", _recv))
_STREAM_ROUTES = (("/send/", _send), ("/transfertest", _transfertest))


def _no_delay(handler):
    # Headers and body go out as separate writes (separate records under
    # TLS); without this, Nagle's algorithm holds the second one back until
    # the client's delayed acknowledgement.
    try:
        handler.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except (OSError, ValueError):
        pass


def _dispatch(handler, rid, body):
    _no_delay(handler)
    path = urlsplit(handler.path).path
    if path == "/relay/config":
        return _config(handler, rid, body)
    for suffix, function in _ROUTES:
        if path.endswith(suffix):
            return function(handler, rid, body)
    return False


def _dispatch_stream(handler, rid):
    _no_delay(handler)
    path = urlsplit(handler.path).path
    for suffix, function in _STREAM_ROUTES:
        if path.endswith(suffix):
            return function(handler, rid)
    return False


def register(fixture):
    global _fixture
    _fixture = fixture
    fixture.route("/", _dispatch)
    fixture.stream_route("/", _dispatch_stream)
