"""Fixture plugin: update packages and their signatures as files.

    GET /update/NAME

answers with the bytes of the file NAME in the folder "update" beside the
record file (status 200, Content-Length, sent in blocks so that a large
package is never held whole), or 404 when there is no such file. The test
puts the package and its ".sig" there; a missing ".sig" is a 404 like any
other. NAME is one file name: a path with a folder or ".." is a 404 too.
"""

import os
from urllib.parse import unquote, urlsplit

BLOCK = 1 << 20


def register(fixture):
    folder = os.path.join(os.path.dirname(fixture.recorder.path), "update")

    def serve(handler, rid, _body):
        name = unquote(urlsplit(handler.path).path[len("/update/"):])
        path = os.path.join(folder, name)
        if not name or name in (".", "..") or "/" in name or "\0" in name or not os.path.isfile(path):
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
