#!/usr/bin/env python3
"""The preference file from python's own plistlib, under the same flock
protocol as the store: an independent writer and reader for the tests.

  write PATH PREFIX COUNT   sets PREFIX0.. to their index, one locked rewrite each
  read PATH STOPFILE        reads under a shared lock until STOPFILE exists;
                            exits 1 if any read did not parse
  dump PATH                 prints the file's dictionary as JSON (types named)
  mixed PATH                sets keys of every plist type in one rewrite
"""
import datetime
import fcntl
import json
import os
import plistlib
import sys


def load(fd):
    os.lseek(fd, 0, os.SEEK_SET)
    data = b""
    while True:
        block = os.read(fd, 65536)
        if not block:
            break
        data += block
    return data


def rewrite(path, change):
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o660)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        data = load(fd)
        prefs = plistlib.loads(data) if data else {}
        change(prefs)
        out = plistlib.dumps(prefs, fmt=plistlib.FMT_XML)
        os.pwrite(fd, out, 0)
        os.ftruncate(fd, len(out))
    finally:
        os.close(fd)


def typed(value):
    if isinstance(value, bool):
        return ["bool", value]
    if isinstance(value, int):
        return ["int", value]
    if isinstance(value, float):
        return ["real", value]
    if isinstance(value, str):
        return ["string", value]
    if isinstance(value, bytes):
        return ["data", value.hex()]
    if isinstance(value, datetime.datetime):
        return ["date", value.isoformat()]
    if isinstance(value, list):
        return ["array", [typed(v) for v in value]]
    if isinstance(value, dict):
        return ["dict", {k: typed(v) for k, v in value.items()}]
    return ["other", repr(value)]


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "write":
        prefix, count = sys.argv[3], int(sys.argv[4])
        for i in range(count):
            rewrite(path, lambda prefs, i=i: prefs.__setitem__(prefix + str(i), i))
        return 0
    if mode == "read":
        stop = sys.argv[3]
        reads = 0
        while not os.path.exists(stop):
            try:
                fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
            except FileNotFoundError:
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_SH)
                data = load(fd)
            finally:
                os.close(fd)
            # Parsed after the lock is gone: a reader that parsed under it would hold
            # the shared lock nearly all the time and starve both writers.
            try:
                if data:
                    plistlib.loads(data)
                    reads += 1
            except Exception as error:  # a torn or foreign file
                print("read failed:", error, file=sys.stderr)
                return 1
        print(reads)
        return 0
    if mode == "dump":
        with open(path, "rb") as f:
            print(json.dumps(typed(plistlib.load(f))[1], sort_keys=True))
        return 0
    if mode == "mixed":
        def change(prefs):
            prefs["Dict"] = {"inner": [1, "two", True]}
            prefs["Array"] = [1.5, False, b"\x00\x01\xfe"]
            prefs["Data"] = b"kalmo <&> data"
            prefs["Date"] = datetime.datetime(2026, 12, 17, 6, 0, 0)
            prefs["Real"] = 2.25
            prefs["Text"] = "a <b> & \"c\" 'd'"
            prefs["Big"] = 18446744073709551615
        rewrite(path, change)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
