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
