"""Fixture plugin: answers held back until the test opens a gate.

    GET /gate...?file=PATH&status=N&body=TEXT

waits until PATH exists (at most 60 s, or until the server stops), then
answers with status N (default 200) and body TEXT (default "ok"). Tests
open the gate by creating the file, so the order of answers follows the
test's own events instead of delays.
"""

import os
import time
from urllib.parse import parse_qs, urlsplit


def register(fixture):
    def gate(handler, rid, _body):
        query = parse_qs(urlsplit(handler.path).query, keep_blank_values=True)
        path = query.get("file", [""])[0]
        deadline = time.monotonic() + 60
        while path and not os.path.exists(path) and time.monotonic() < deadline:
            if fixture.stopping.wait(0.005):
                return True
        try:
            status = int(query.get("status", ["200"])[0])
        except ValueError:
            status = 200
        body = query.get("body", ["ok"])[0].encode("latin-1", "replace")
        handler.send_plain(rid, status, body)
        return True

    fixture.route("/gate", gate)
