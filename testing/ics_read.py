#!/usr/bin/env python3
"""Reads one calendar file with python3-icalendar, as a calendar program
would, and writes the first event's fields to OUT, one a line, as NAME, a
space and the field's UTF-8 bytes in hexadecimal:

    ics_read.py FILE OUT

DTSTART and DTEND as ISO texts, TRIGGER in seconds, the texts as read.
"""

import binascii
import sys

import icalendar


def main():
    with open(sys.argv[1], "rb") as source:
        calendar = icalendar.Calendar.from_ical(source.read())
    events = [c for c in calendar.walk() if c.name == "VEVENT"]
    alarms = [c for c in calendar.walk() if c.name == "VALARM"]
    event = events[0]
    out = {
        "events": len(events),
        "DTSTART": event.decoded("DTSTART").isoformat(),
        "DTEND": event.decoded("DTEND").isoformat(),
        "SUMMARY": str(event.get("SUMMARY")),
        "DESCRIPTION": str(event.get("DESCRIPTION")),
        "UID": str(event.get("UID")),
        "TRIGGER": str(int(alarms[0].decoded("TRIGGER").total_seconds())) if alarms else "",
    }
    with open(sys.argv[2], "w", encoding="ascii") as target:
        for name, value in out.items():
            text = binascii.hexlify(str(value).encode("utf-8")).decode("ascii")
            target.write("%s %s\n" % (name, text or "-"))


if __name__ == "__main__":
    main()
