"""Fixture plugin: update packages and their signatures as files.

    GET /update/NAME

answers with the bytes of the file NAME in the folder "update" beside the
record file (status 200, Content-Length, sent in blocks so that a large
package is never held whole), or 404 when there is no such file. The test
puts the package and its ".sig" there; a missing ".sig" is a 404 like any
other. NAME is one file name: a path with a folder or ".." is a 404 too.

With the query gate=FILE the answer waits until the file FILE exists in the
same folder (at most 60 s), so a test decides when a download may end.
"""

import os
import time
from urllib.parse import parse_qs, unquote, urlsplit

BLOCK = 1 << 20


def register(fixture):
    folder = os.path.join(os.path.dirname(fixture.recorder.path), "update")

    def plain_name(name):
        return name and name not in (".", "..") and "/" not in name and "\0" not in name

    def serve(handler, rid, _body):
        parts = urlsplit(handler.path)
        name = unquote(parts.path[len("/update/"):])
        gate = parse_qs(parts.query).get("gate", [""])[0]
        if plain_name(gate):
            deadline = time.monotonic() + 60
            while not os.path.exists(os.path.join(folder, gate)) and time.monotonic() < deadline:
                if fixture.stopping.wait(0.005):
                    return True
        path = os.path.join(folder, name)
        if not plain_name(name) or not os.path.isfile(path):
            handler.send_plain(rid, 404, b"no such file")
            return True
        with open(path, "rb") as package:
            size = os.fstat(package.fileno()).st_size
            handler.send_response(200)
            handler.send_header("Content-Type", "application/octet-stream")
            handler.send_header("Content-Length", str(size))
            handler.end_headers()
            if handler.command != "HEAD":
                while not fixture.stopping.is_set():
                    block = package.read(BLOCK)
                    if not block:
                        break
                    handler.wfile.write(block)
            handler.wfile.flush()
        fixture.recorder.write("DONE", rid, 200)
        return True

    fixture.route("/update/", serve)
