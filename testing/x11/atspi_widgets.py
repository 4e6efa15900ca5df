#!/usr/bin/python3
"""Prints every accessible object of the applications on this session's
accessibility bus, one line each, in document order:

    depth TAB role TAB name TAB x TAB y TAB width TAB height TAB showing TAB text

x and y are on the screen; showing is 1 or 0; text is what a text object
holds (at most 4000 characters), newlines as "\\n". Names and texts have
tabs and backslashes escaped the same way. Exits 1 when no application
answers."""

import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_TEXT = 4000
MAX_OBJECTS = 20000


def clean(text):
    return (text or "").replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def walk(node, depth, out):
    if len(out) >= MAX_OBJECTS:
        return
    try:
        role = node.get_role_name()
        name = node.get_name()
    except Exception:  # gone while we looked
        return
    x = y = width = height = 0
    try:
        box = node.get_extents(Atspi.CoordType.SCREEN)
        x, y, width, height = box.x, box.y, box.width, box.height
    except Exception:
        pass
    showing = 0
    try:
        showing = 1 if node.get_state_set().contains(Atspi.StateType.SHOWING) else 0
    except Exception:
        pass
    text = ""
    try:
        count = Atspi.Text.get_character_count(node)
        text = Atspi.Text.get_text(node, 0, min(count, MAX_TEXT))
    except Exception:
        pass
    out.append("\t".join([str(depth), clean(role), clean(name), str(x), str(y), str(width), str(height),
                          str(showing), clean(text)]))
    try:
        children = node.get_child_count()
    except Exception:
        return
    for index in range(children):
        try:
            child = node.get_child_at_index(index)
        except Exception:
            continue
        if child is not None:
            walk(child, depth + 1, out)


def main():
    desktop = Atspi.get_desktop(0)
    out = []
    for index in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(index)
        if application is not None:
            walk(application, 0, out)
    if not out:
        return 1
    sys.stdout.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
