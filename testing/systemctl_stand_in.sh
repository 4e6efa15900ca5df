#!/bin/sh
# A recording stand-in for systemctl (<root>/usr/bin/systemctl) under a
# temporary root. Each call appends its arguments as one line to
# <tool>.calls beside it. The units that run are lines "<manager> <unit>" of
# <tool>.active (manager: system, global or the -M machine): is-active
# prints "active" or "inactive" from it, start, restart and enable --now add a line,
# stop and disable --now remove one. Any other call but daemon-reload
# writes <tool>.stderr (when present) to standard error and exits with the
# number in <tool>.status (0 without it).
here=$(dirname "$0")
tool=$(basename "$0")
state="$here/$tool.active"
printf '%s\n' "$*" >> "$here/$tool.calls"
touch "$state"
manager=system
verb=
now=
units=
while [ $# -gt 0 ]; do
    case "$1" in
    --quiet|--user) ;;
    --global) manager=global ;;
    -M) shift; manager="$1" ;;
    --now) now=1 ;;
    -*) ;;
    *) if [ -z "$verb" ]; then verb="$1"; else units="$units $1"; fi ;;
    esac
    shift
done
# enable and disable read the unit's file, as systemctl does: one that is not
# under the root's unit folders is noted in <tool>.unfound.
case "$verb" in
enable|disable)
    folder="$here/../../etc/systemd/system"
    [ "$manager" = system ] || folder="$here/../../etc/systemd/user"
    for unit in $units; do
        [ -e "$folder/$unit" ] || printf '%s %s\n' "$verb" "$unit" >> "$here/$tool.unfound"
    done ;;
esac
case "$verb" in
is-active)
    for unit in $units; do
        if grep -qxF "$manager $unit" "$state"; then echo active; exit 0; fi
    done
    echo inactive
    exit 3 ;;
daemon-reload)
    exit 0 ;;
esac
if [ -f "$here/$tool.stderr" ]; then
    cat "$here/$tool.stderr" >&2
fi
status=0
if [ -f "$here/$tool.status" ]; then
    status=$(cat "$here/$tool.status")
fi
if [ "$status" = 0 ] && [ ! -s "$here/$tool.stderr" ]; then
    for unit in $units; do
        case "$verb" in
        start) echo "$manager $unit" >> "$state" ;;
        restart) grep -qxF "$manager $unit" "$state" || echo "$manager $unit" >> "$state" ;;
        enable) if [ -n "$now" ]; then echo "$manager $unit" >> "$state"; fi ;;
        stop|disable)
            if [ "$verb" = stop ] || [ -n "$now" ]; then
                grep -vxF "$manager $unit" "$state" > "$state.new"; mv "$state.new" "$state"
            fi ;;
        esac
    done
fi
exit "$status"
