#!/bin/sh
# Runs after a removal; nothing to do on this system.
exit 0
