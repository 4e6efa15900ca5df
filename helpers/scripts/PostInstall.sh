#!/bin/sh
# Runs after an installation; nothing to do on this system.
exit 0
