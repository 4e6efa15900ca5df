#!/bin/sh
# Stands for pkcheck under a temporary root (<root>/usr/bin/pkcheck): records
# its arguments as one line of pkcheck.calls beside it. Like polkitd it
# refuses (1) an action that no policy in <root>/usr/share/polkit-1/actions
# declares; otherwise it exits with the number in pkcheck.status (0 without).
here=$(dirname "$0")
root=$(cd "$here/../.." && pwd)
printf '%s\n' "$*" >> "$here/pkcheck.calls"
action=
while [ $# -gt 0 ]; do
    case "$1" in
    --action-id) shift; action="$1" ;;
    esac
    shift
done
if ! grep -qs "<action id=\"$action\">" "$root"/usr/share/polkit-1/actions/*.policy; then
    echo "pkcheck: no such action $action" >&2
    exit 1
fi
status=0
if [ -f "$here/pkcheck.status" ]; then
    status=$(cat "$here/pkcheck.status")
fi
exit "$status"
