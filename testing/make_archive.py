#!/usr/bin/env python3
"""Archives for the unpacking and update tests.

    make_archive.py KIND OUTPUT [--record FILE] [--size BYTES] [--count N]

KIND is one of:

    app        zip: KmoSetupApp.app with Contents/MacOS/KmoSetupApp (a test
               installer that writes each of its arguments on a line of
               FILE, or does nothing without --record), its helper
               Contents/Library/LaunchServices/com.kalmo.remote.DeployHelper,
               Contents/Info.plist and an empty Contents/Resources folder
    app-tgz    the same as a gzip-compressed tar archive
    no-helper  app without the helper
    no-app     zip of plain files and folders, no application
    hidden     zip whose only application is "._Setup.app"
    upper      zip whose only application is "Setup.APP"
    deeper     zip whose application lies in a top folder ("top/Setup.app")
    dotdot     zip with an entry "../x"
    absolute   zip with an entry "/abs"
    symlink    zip with a symbolic link "link" -> "/etc"
    hardlink   tar.gz with a file and a hard link to it
    device     tar.gz with a character device
    fifo       tar.gz with a FIFO
    many       zip of COUNT (default 100001) empty files
    records    zip of one empty file "e" whose central directory repeats its
               record COUNT times (the end record counts one)
    big        app plus a member "big.bin" of SIZE (default 2 MiB) bytes, zeros
               or, with --random, bytes that do not compress
    setid      tar.gz: app whose program is 04777, helper 02775, a folder 01777
    truncated  app cut after half of its bytes

Entries are written in the order listed; names are given exactly as here.
"""

import argparse
import io
import os
import stat
import struct
import sys
import tarfile
import zipfile

INSTALLER = "KmoSetupApp"


def installer_script(record):
    if not record:
        return b"#!/bin/sh\nexit 0\n"
    return ("#!/bin/sh\n: > '%s'\nfor a in \"$@\"; do printf '%%s\\n' \"$a\" >> '%s'; done\n"
            % (record, record)).encode()


def app_entries(prefix, name, record, helper=True):
    """(name, kind, mode, bytes) of an application folder; kind 'd' or 'f'."""
    base = prefix + name + ".app/"
    entries = [
        (base, "d", 0o755, b""),
        (base + "Contents/", "d", 0o755, b""),
        (base + "Contents/Info.plist", "f", 0o644, b"<plist><dict/></plist>\n"),
        (base + "Contents/MacOS/", "d", 0o755, b""),
        (base + "Contents/MacOS/" + name, "f", 0o755, installer_script(record)),
        (base + "Contents/Resources/", "d", 0o755, b""),
    ]
    if helper:
        entries += [
            (base + "Contents/Library/", "d", 0o755, b""),
            (base + "Contents/Library/LaunchServices/", "d", 0o755, b""),
            (base + "Contents/Library/LaunchServices/com.kalmo.remote.DeployHelper", "f", 0o755,
             b"#!/bin/sh\nexit 0\n"),
        ]
    return entries


def zip_info(name, mode, kind):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
    type_bits = {"d": stat.S_IFDIR, "f": stat.S_IFREG, "l": stat.S_IFLNK}[kind]
    info.external_attr = ((type_bits | mode) << 16) | (0x10 if kind == "d" else 0)
    info.create_system = 3
    info.compress_type = zipfile.ZIP_DEFLATED if kind == "f" else zipfile.ZIP_STORED
    return info


def write_zip(path, entries):
    with zipfile.ZipFile(path, "w") as archive:
        for name, kind, mode, data in entries:
            archive.writestr(zip_info(name, mode, kind), data)


def write_empty_zip(path, names, directory_copies=1):
    """Many empty stored files, written directly: zipfile takes seconds for 100,000.
    directory_copies > 1 repeats the central directory's records that often,
    while the end records still count each name once."""
    local, central = bytearray(), bytearray()
    for name in names:
        raw = name.encode()
        offset = len(local)
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0, 0x5822, 0, 0, 0, len(raw), 0) + raw
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 10, 0, 0, 0, 0x5822, 0, 0, 0, len(raw),
                               0, 0, 0, 0, (stat.S_IFREG | 0o644) << 16, offset) + raw
    central *= directory_copies
    count = len(names)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, min(count, 0xFFFF), min(count, 0xFFFF), len(central),
                      len(local), 0)
    if count > 0xFFFF:
        zip64_end = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(central),
                                len(local))
        locator = struct.pack("<IIQI", 0x07064B50, 0, len(local) + len(central), 1)
        end = zip64_end + locator + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                                                0xFFFFFFFF, 0)
    with open(path, "wb") as archive:
        archive.write(bytes(local) + bytes(central) + end)


def tar_info(name, kind, mode, data):
    info = tarfile.TarInfo(name.rstrip("/") if kind == "d" else name)
    info.mode = mode
    info.mtime = 1704164646
    info.type = {"d": tarfile.DIRTYPE, "f": tarfile.REGTYPE, "l": tarfile.SYMTYPE, "h": tarfile.LNKTYPE,
                 "c": tarfile.CHRTYPE, "p": tarfile.FIFOTYPE}[kind]
    if kind in ("l", "h"):
        info.linkname = data.decode()
        data = b""
    if kind == "c":
        info.devmajor, info.devminor = 1, 3
    info.size = len(data) if kind == "f" else 0
    return info, data


def write_tgz(path, entries):
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for name, kind, mode, data in entries:
            info, body = tar_info(name, kind, mode, data)
            archive.addfile(info, io.BytesIO(body) if kind == "f" else None)


def main():
    parser = argparse.ArgumentParser(description="Archives for the unpacking and update tests.")
    parser.add_argument("kind")
    parser.add_argument("output")
    parser.add_argument("--record", default="")
    parser.add_argument("--size", type=int, default=2 << 20)
    parser.add_argument("--count", type=int, default=100001)
    parser.add_argument("--random", action="store_true")
    args = parser.parse_args()
    kind, out, record = args.kind, args.output, args.record
    app = app_entries("", INSTALLER, record)

    if kind == "app":
        write_zip(out, app)
    elif kind == "app-tgz":
        write_tgz(out, app)
    elif kind == "no-helper":
        write_zip(out, app_entries("", INSTALLER, record, helper=False))
    elif kind == "no-app":
        write_zip(out, [("docs/", "d", 0o755, b""), ("docs/readme.txt", "f", 0o644, b"no application\n"),
                        ("KmoSetupApp", "f", 0o755, installer_script(record))])
    elif kind == "hidden":
        write_zip(out, app_entries("", "._Setup", record))
    elif kind == "upper":
        entries = [(n.replace("._Setup.app/", "Setup.APP/"), k, m, d)
                   for n, k, m, d in app_entries("", "._Setup", record)]
        write_zip(out, entries)
    elif kind == "deeper":
        write_zip(out, [("top/", "d", 0o755, b"")] + app_entries("top/", "Setup", record))
    elif kind == "dotdot":
        write_zip(out, app + [("../x", "f", 0o644, b"escaped\n")])
    elif kind == "absolute":
        write_zip(out, app + [("/abs", "f", 0o644, b"escaped\n")])
    elif kind == "symlink":
        write_zip(out, app + [("link", "l", 0o777, b"/etc")])
    elif kind == "hardlink":
        write_tgz(out, app + [("hard", "h", 0o644, b"KmoSetupApp.app/Contents/Info.plist")])
    elif kind == "device":
        write_tgz(out, app + [("null", "c", 0o666, b"")])
    elif kind == "fifo":
        write_tgz(out, app + [("pipe", "p", 0o644, b"")])
    elif kind == "many":
        write_empty_zip(out, ["e%06d" % i for i in range(args.count)])
    elif kind == "records":
        write_empty_zip(out, ["e"], directory_copies=args.count)
    elif kind == "big":
        body = os.urandom(args.size) if args.random else b"\0" * args.size
        write_zip(out, app + [("big.bin", "f", 0o644, body)])
    elif kind == "setid":
        entries = []
        for name, k, mode, data in app:
            if name.endswith("/MacOS/" + INSTALLER):
                mode = 0o4777
            elif name.endswith("DeployHelper"):
                mode = 0o2775
            entries.append((name, k, mode, data))
        write_tgz(out, entries + [("shared/", "d", 0o1777, b"")])
    elif kind == "truncated":
        buffer = io.BytesIO()
        write_zip(buffer, app)
        data = buffer.getvalue()
        # Inside the program's compressed bytes, so no reader can end cleanly.
        name = ("Contents/MacOS/" + INSTALLER).encode()
        cut_at = data.find(name) + len(name) + 8
        with open(out, "wb") as cut:
            cut.write(data[:cut_at])
    else:
        parser.error("unknown kind " + kind)
    return 0


if __name__ == "__main__":
    sys.exit(main())
