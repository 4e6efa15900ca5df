#!/bin/sh
# Stands where "pkexec kmo-helper-install" runs (polkit cannot run in a test):
# records its arguments and environment, leaves the installed helper's key
# file as the install tool would, and exits as the test asks. The test runs
# the helper itself (a HelperSocketServer, as socket activation would start).
#   KMO_TEST_INSTALL_RECORD   file that gets "call", the arguments and the environment
#   KMO_TEST_INSTALL_VERSION  version written into the installed key file (none: no file)
#   KMO_TEST_INSTALL_EXIT     exit code (default 0); 126 stands for a cancelled prompt
#   KMO_TEST_INSTALL_EXEC     1: after recording, runs its arguments and exits as they do
record=${KMO_TEST_INSTALL_RECORD:-/dev/null}
{
  echo "call"
  for argument in "$@"; do echo "arg $argument"; done
  env | sed 's/^/env /'
} >>"$record"
if [ "${KMO_TEST_INSTALL_EXEC:-}" = 1 ]; then
  "$@"
  exit $?
fi
code=${KMO_TEST_INSTALL_EXIT:-0}
if [ "$code" = 0 ] && [ -n "${KMO_TEST_INSTALL_VERSION:-}" ]; then
  for label in "$@"; do :; done
  folder="${KMO_ROOT_PREFIX}/usr/lib/kalmo/helpers"
  mkdir -p "$folder"
  printf 'CFBundleIdentifier=%s\nCFBundleVersion=%s\n' "$label" "$KMO_TEST_INSTALL_VERSION" >"$folder/$label.bundle"
fi
exit "$code"
