#!/bin/sh
# A recording stand-in for shutdown (<root>/sbin/shutdown) under a
# temporary root. Each call appends its arguments as one line to
# <tool>.calls beside it, writes <tool>.stderr (when present) to standard
# error and exits with the number in <tool>.status (0 without it).
here=$(dirname "$0")
tool=$(basename "$0")
printf '%s\n' "$*" >> "$here/$tool.calls"
if [ -f "$here/$tool.stderr" ]; then
    cat "$here/$tool.stderr" >&2
fi
status=0
if [ -f "$here/$tool.status" ]; then
    status=$(cat "$here/$tool.status")
fi
exit "$status"
