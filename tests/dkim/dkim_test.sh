#!/bin/bash
# Runs the DKIM table with Debian's dkimpy and opendkim-testmsg, and
# quorvenal under a DNS server of the table's own (tests/dns/with_dns).
# Usage: dkim_test.sh TABLE QUORVENAL TESTMSG_SHIM
#   TABLE         dkim_table.py
#   QUORVENAL     the built binary
#   TESTMSG_SHIM  the library preloaded into opendkim-testmsg, or "" when
#                 it could not be built (no libopendkim-dev)
# Skipped (77) when a package is missing (tools/deps test installs them),
# or where with_dns cannot have its namespaces (no root).
# shellcheck source=tests/init.sh
source "$(dirname "$0")/../init.sh"

table=$1 binary=$2 shim=$3
with_dns=$(cd "$(dirname "$0")/../dns" && pwd)/with_dns
# Debian's modules belong to Debian's interpreter, whatever python3 is
# first on PATH; -I keeps PYTHON* variables and the user's site out.
python=/usr/bin/python3
[ -x "$python" ] || skip "$python is missing (Debian package python3)"
"$python" -I -c 'import dkim' 2>/dev/null ||
  skip "dkimpy is missing (Debian package python3-dkim)"
"$python" -I -c 'import authres' 2>/dev/null ||
  skip "authres, which ARC signing needs, is missing (Debian package python3-authres)"
[ -x /usr/sbin/opendkim-testmsg ] ||
  skip "opendkim-testmsg is missing (Debian package opendkim-tools)"
[ -x /usr/bin/openssl ] ||
  skip "openssl, which makes the key pair, is missing (Debian package openssl)"
[ -n "$shim" ] ||
  skip "no testmsg shim: cmake found no libopendkim header (Debian package libopendkim-dev)"
[ -f "$shim" ] || framework_failure "no testmsg shim at $shim"

exec "$python" -I "$table" "$binary" "$shim" "$with_dns"
