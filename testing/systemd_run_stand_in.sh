#!/bin/sh
# systemd-run under a temporary root: records its arguments as one line in
# systemd-run.calls beside it, then runs what follows "--".
here=$(dirname "$0")
printf '%s\n' "$*" >> "$here/$(basename "$0").calls"
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    shift
done
[ $# -gt 0 ] && shift
exec "$@"
