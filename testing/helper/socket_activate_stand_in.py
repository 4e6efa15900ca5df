#!/usr/bin/python3
"""A stand-in for systemd-socket-activate whose listen comes late:

    systemd-socket-activate -l PATH [-l PATH]... [-E NAME]... PROGRAM [ARG]...

Binds each PATH (the socket files are there from now on), waits
KMO_ACTIVATOR_HOLD_MS milliseconds (1000 unless set), listens, then says
"Listening on PATH as N." on standard error for each, as the real one does
once it listens. On the first connection attempt it runs PROGRAM with the
sockets as descriptors 3, 4, ... (LISTEN_FDS, LISTEN_PID), the variables
named by -E its only environment."""

import os
import select
import socket
import sys
import time


def main():
    args = sys.argv[1:]
    paths = []
    names = []
    while len(args) >= 2 and args[0] in ("-l", "-E"):
        (paths if args[0] == "-l" else names).append(args[1])
        args = args[2:]
    if not paths or not args:
        sys.stderr.write("usage: systemd-socket-activate -l PATH... [-E NAME]... PROGRAM [ARG]...\n")
        return 2
    sockets = []
    for path in paths:
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        sockets.append(listener)
    # The window between bind and listen that a loaded machine opens wide.
    time.sleep(int(os.environ.get("KMO_ACTIVATOR_HOLD_MS", "1000")) / 1000.0)
    for listener in sockets:
        listener.listen(socket.SOMAXCONN)
    for number, path in enumerate(paths, start=3):
        sys.stderr.write("Listening on %s as %d.\n" % (path, number))
    sys.stderr.flush()
    select.select(sockets, [], [])
    # Descriptors 3 and up may be the sockets themselves: move them out of the way first.
    moved = [os.dup(listener.fileno()) for listener in sockets]
    for number, fd in enumerate(moved, start=3):
        os.dup2(fd, number)
        os.set_inheritable(number, True)
    environment = {name: os.environ[name] for name in names if name in os.environ}
    environment.update(LISTEN_FDS=str(len(paths)), LISTEN_PID=str(os.getpid()))
    os.execve(args[0], args, environment)


if __name__ == "__main__":
    sys.exit(main())
