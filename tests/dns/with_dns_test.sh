#!/bin/bash
# tests/dns/with_dns as a shell test or an MTA would use it: glibc's own
# resolver (getent) gets the zone's answers, every query is in the log, a
# resolver file of the caller's is the one in force, and the command's
# exit status is with_dns's.
# Usage: with_dns_test.sh
# shellcheck source=tests/init.sh
source "$(dirname "$0")/../init.sh"

with_dns=$(dirname "$0")/with_dns
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/zone" <<'EOF'
# A host, a name behind a CNAME, and a name whose queries fail.
mail.example.test   A 192.0.2.25
alias.example.test  CNAME mail.example.test
broken.example.test SERVFAIL
EOF

status=0
out=$("$with_dns" "$tmp/zone" "$tmp/log" -- getent hosts alias.example.test) || status=$?
[ "$status" -ne 77 ] || exit 77
[ "$status" -eq 0 ] || fail "getent under with_dns exited $status: $out"
grep -q '^192\.0\.2\.25 ' <<<"$out" || fail "getent did not get the zone's address: $out"
grep -qx '127\.0\.0\.1 A alias\.example\.test' "$tmp/log" || fail "the query is not in the log: $(cat "$tmp/log")"

status=0
"$with_dns" "$tmp/zone" "$tmp/log" -- getent hosts broken.example.test >/dev/null || status=$?
[ "$status" -eq 2 ] || fail "getent of a SERVFAIL name exited $status, not 2 (not found)"
grep -q 'broken\.example\.test' "$tmp/log" || fail "the failing query is not in the log"
grep -q 'alias' "$tmp/log" && fail "the log was not emptied by the second run"

# The caller's resolver file, a server that never answers: glibc gives up.
printf 'nameserver 127.0.0.2\noptions timeout:1 attempts:1\n' >"$tmp/resolv.conf"
status=0
out=$("$with_dns" --resolv-conf "$tmp/resolv.conf" "$tmp/zone" "$tmp/log" -- \
  bash -c 'cat /etc/resolv.conf; getent hosts mail.example.test') || status=$?
[ "$status" -eq 2 ] || fail "getent against a silent server exited $status, not 2: $out"
grep -q '^nameserver 127\.0\.0\.2$' <<<"$out" || fail "the resolver file in force is not the caller's: $out"
grep -q '^127\.0\.0\.2 A mail\.example\.test$' "$tmp/log" || fail "the silent server did not log the query"

status=0
"$with_dns" "$tmp/zone" "$tmp/log" -- bash -c 'exit 3' || status=$?
[ "$status" -eq 3 ] || fail "with_dns exited $status, not the command's 3"
echo "ok: with_dns serves its zone to glibc, logs each query and passes the status on"
