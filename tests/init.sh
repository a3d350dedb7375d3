# shellcheck shell=bash
# Sourced by every test script: strict mode, and the three ways a test
# ends early, with the exit statuses CTest tells apart.
#   fail MESSAGE...               the program under test misbehaved: 1
#   skip MESSAGE...               this machine cannot run the test: 77
#   framework_failure MESSAGE...  the test's own set-up broke: 99
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# On standard error, like the others: the reason shows even where skip
# runs inside $(...).
skip() {
  echo "SKIP: $*" >&2
  exit 77
}
framework_failure() {
  echo "ERROR: $*" >&2
  exit 99
}

# The program's failing runs say so in the mail log, as real ones do. On
# a machine whose syslog daemon listens at /dev/log (a list admin's
# server), that is not the tests' to write to: as root, a test script
# runs in a mount namespace of its own where /dev/log is /dev/null. The
# MTA tests give the MTAs a log of their own inside their namespaces.
# Only where the test script itself sources this file, at its start.
if [ "${BASH_SOURCE[1]:-}" = "$0" ] && [ "$(id -u)" -eq 0 ] && [ -e /dev/log ] &&
  [ -z "${QUORVENAL_TEST_QUIET_LOG:-}" ] && command -v unshare >/dev/null; then
  export QUORVENAL_TEST_QUIET_LOG=1
  # shellcheck disable=SC2016 # the inner shell expands them
  exec unshare --mount --propagation private /bin/bash -c \
    'mount --bind /dev/null /dev/log && exec /bin/bash "$0" "$@"' "$0" "$@"
fi
