#!/bin/sh
# Removes the installing helper: its socket and service stopped and
# disabled, its units, program and key file removed, systemd reloaded.
# Run detached from the helper (systemd-run), which this ends.
label=com.kalmo.remote.DeployHelper
root=${KMO_ROOT_PREFIX:-}
systemctl=$root/usr/bin/systemctl
[ -x "$systemctl" ] || systemctl=systemctl
"$systemctl" --quiet disable --now "$label.socket" "$label.service"
rm -f "$root/etc/systemd/system/$label.socket" "$root/etc/systemd/system/$label.service" \
      "$root/usr/lib/kalmo/helpers/$label" "$root/usr/lib/kalmo/helpers/$label.bundle"
"$systemctl" --quiet daemon-reload
exit 0
