"""Fixture plugin: answers scripted per listening address and path.

The test writes the script to "hosts.txt" beside the record file, one rule
a line:

    ADDRESS PATH key=value ...

ADDRESS is the address the request came in on (or * for any), PATH the
exact path without query. The first matching rule answers; a request that
no rule matches is left to the other routes. Keys:

    status=N      status code (default 200)
    delay_ms=N    wait before answering
    gate=FILE     wait until FILE exists (at most 60 s)
    body=HEX      answer body as hexadecimal bytes (default empty)
    len=N         answer body of N bytes "x"
    silent=1      never answer: hold the connection until the server stops

The script is read for every request, so a test may change it between steps.
"""

import binascii
import os
import time
from urllib.parse import urlsplit


def _rules(path):
    try:
        with open(path, "r", encoding="ascii") as script:
            lines = script.read().splitlines()
    except OSError:
        return []
    rules = []
    for line in lines:
        fields = line.split()
        if len(fields) < 2:
            continue
        options = dict(field.split("=", 1) for field in fields[2:] if "=" in field)
        rules.append((fields[0], fields[1], options))
    return rules


def register(fixture):
    script = os.path.join(os.path.dirname(fixture.recorder.path), "hosts.txt")

    def answer(handler, rid, _body):
        local = handler.connection.getsockname()[0]
        path = urlsplit(handler.path).path
        for address, rule_path, options in _rules(script):
            if address in ("*", local) and rule_path == path:
                break
        else:
            return False

        if options.get("silent") == "1":
            fixture.stopping.wait()
            return True
        gate = options.get("gate", "")
        deadline = time.monotonic() + 60
        while gate and not os.path.exists(gate) and time.monotonic() < deadline:
            if fixture.stopping.wait(0.005):
                return True
        fixture.sleep_ms(int(options.get("delay_ms", "0")))
        if "len" in options:
            body = b"x" * int(options["len"])
        else:
            body = binascii.unhexlify(options.get("body", ""))
        handler.send_plain(rid, int(options.get("status", "200")), body)
        return True

    fixture.route("/", answer)
