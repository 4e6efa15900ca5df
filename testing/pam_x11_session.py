#!/usr/bin/env python3
"""A graphical login as a display manager makes one, for the system test.

    pam_x11_session.py SERVICE USER DISPLAY XAUTHORITY -- COMMAND...

Opens a PAM session for USER (the PAM service SERVICE, which names pam_systemd) with
PAM_TTY and PAM_XDISPLAY set to DISPLAY and XDG_SESSION_TYPE=x11, XDG_SEAT=seat0, so
that logind records an active x11 session on seat0; runs COMMAND as USER in it (DISPLAY,
XAUTHORITY and the session's environment set, the two imported into the user's systemd
manager) and, on SIGTERM or when COMMAND ends, ends COMMAND's process group and closes
the session. Prints "session <XDG_SESSION_ID>" once the session is open.
"""
import ctypes
import ctypes.util
import os
import pwd
import signal
import sys

PAM_TTY = 3
PAM_XDISPLAY = 11


class PamMessage(ctypes.Structure):
    _fields_ = [("msg_style", ctypes.c_int), ("msg", ctypes.c_char_p)]


class PamResponse(ctypes.Structure):
    _fields_ = [("resp", ctypes.c_char_p), ("resp_retcode", ctypes.c_int)]


CONV_FUNC = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.POINTER(PamMessage)),
                             ctypes.POINTER(ctypes.POINTER(PamResponse)), ctypes.c_void_p)


class PamConv(ctypes.Structure):
    _fields_ = [("conv", CONV_FUNC), ("appdata_ptr", ctypes.c_void_p)]


def main():
    if len(sys.argv) < 7 or sys.argv[5] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    service, user, display, xauthority = sys.argv[1:5]
    command = sys.argv[6:]
    account = pwd.getpwnam(user)
    pam = ctypes.CDLL(ctypes.util.find_library("pam") or "libpam.so.0")
    pam.pam_getenvlist.restype = ctypes.POINTER(ctypes.c_char_p)
    pam.pam_strerror.restype = ctypes.c_char_p

    # No question is asked: the session needs no password.
    @CONV_FUNC
    def conversation(count, messages, responses, data):
        return 19  # PAM_CONV_ERR

    handle = ctypes.c_void_p()
    conv = PamConv(conversation, None)
    rc = pam.pam_start(service.encode(), user.encode(), ctypes.byref(conv), ctypes.byref(handle))
    if rc != 0:
        print("pam_start failed: %d" % rc, file=sys.stderr)
        return 1

    def check(rc, what):
        if rc != 0:
            print("%s failed: %s" % (what, pam.pam_strerror(handle, rc).decode()), file=sys.stderr)
            sys.exit(1)

    check(pam.pam_set_item(handle, PAM_TTY, display.encode()), "pam_set_item(PAM_TTY)")
    check(pam.pam_set_item(handle, PAM_XDISPLAY, display.encode()), "pam_set_item(PAM_XDISPLAY)")
    for entry in ("XDG_SESSION_TYPE=x11", "XDG_SEAT=seat0", "XDG_SESSION_CLASS=user"):
        check(pam.pam_putenv(handle, entry.encode()), "pam_putenv")
    check(pam.pam_acct_mgmt(handle, 0), "pam_acct_mgmt")
    check(pam.pam_open_session(handle, 0), "pam_open_session")

    environment = {}
    listed = pam.pam_getenvlist(handle)
    i = 0
    while listed[i]:
        name, _, value = listed[i].decode().partition("=")
        environment[name] = value
        i += 1
    environment.update({"HOME": account.pw_dir, "USER": user, "LOGNAME": user, "SHELL": account.pw_shell,
                        "PATH": "/usr/local/bin:/usr/bin:/bin", "DISPLAY": display, "XAUTHORITY": xauthority})
    print("session %s" % environment.get("XDG_SESSION_ID", ""), flush=True)

    child = os.fork()
    if child == 0:
        os.setsid()
        os.initgroups(user, account.pw_gid)
        os.setgid(account.pw_gid)
        os.setuid(account.pw_uid)
        os.chdir(account.pw_dir)
        os.execvpe("sh", ["sh", "-c", "systemctl --user import-environment DISPLAY XAUTHORITY; exec \"$@\"",
                          "session"] + command, environment)

    ended = []

    def stop(signum, frame):
        ended.append(signum)
        try:
            os.killpg(child, signal.SIGTERM)
        except ProcessLookupError:
            pass

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    while True:
        try:
            os.waitpid(child, 0)
            break
        except InterruptedError:
            continue
        except ChildProcessError:
            break
    try:
        os.killpg(child, signal.SIGKILL)
    except ProcessLookupError:
        pass
    pam.pam_close_session(handle, 0)
    pam.pam_end(handle, 0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
