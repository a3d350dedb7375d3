#!/bin/bash
# Runs quorvenal the way a list runs it: a real Exim delivers a posting to an
# alias that pipes it through quorvenal into a second Exim, which delivers
# the cleaned message to a file standing for the list's members.
#
# Usage: exim_alias_test.sh FORM FAULT QUORVENAL REFUSE_ALLOC_LIB INBUFSIZE
# (REFUSE_ALLOC_LIB is "-" where the binary cannot take LD_PRELOAD)
#   FORM   plain     "|quorvenal ... | exim4 ..." under a shell
#          pipefail  the same under bash -o pipefail
#          wrapper   a script that hands the output on only after success
#          helpline  the help screen's smail line, whose -q Exim refuses
#   FAULT  none, or refused (quorvenal cannot allocate its input buffer)
#
# Exim runs without a daemon and without network, from a private
# configuration in a temporary directory; nothing under /etc is touched.
# Exits 77 (skipped) only when Exim is not installed, or for a refused
# allocation without the preload library.
set -eu

form=$1 fault=$2 quorvenal=$3 refuse_lib=$4 inbufsize=$5
exim=/usr/sbin/exim4
exim_user=Debian-exim

if [ ! -x "$exim" ]; then
  echo "SKIP: $exim is not installed (Debian package exim4-daemon-light)"
  exit 77
fi
if [ "$fault" = refused ] && [ "$refuse_lib" = - ]; then
  echo "SKIP: no LD_PRELOAD library to refuse the allocation (a sanitized build)"
  exit 77
fi
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Exim drops root for a private configuration and needs its spool owned
# by its own user; only root can set that up, so a developer's own
# account skips this test (CI runs it as root).
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root (Exim with -C needs a spool owned by $exim_user)"
  exit 77
fi
id "$exim_user" >/dev/null || fail "user $exim_user missing: exim4 is installed incompletely"

dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvenal-exim.XXXXXX")
conf=$dir/exim.conf
cleanup() {
  # A bounce is delivered in the background; end any Exim of ours still
  # running (found by our private configuration's path) before removing.
  local pids
  pids=$(pgrep -f -- "-C $conf" || true)
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill $pids 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

# Exim works as $exim_user: everything it reads must be reachable by that
# user along the whole path, so the binary is copied out of the build tree.
chmod 755 "$dir"
mkdir "$dir/spool" "$dir/log" "$dir/mail" "$dir/tmp"
chown "$exim_user:$exim_user" "$dir/spool" "$dir/log" "$dir/mail" "$dir/tmp"
install -m 755 "$quorvenal" "$dir/quorvenal"
filter="$dir/quorvenal -x list@localhost -r"
if [ "$fault" = refused ]; then
  install -m 644 "$refuse_lib" "$dir/refuse_alloc.so"
  filter="LD_PRELOAD=$dir/refuse_alloc.so REFUSE_ALLOC_SIZE=$inbufsize $filter"
fi
runuser -u "$exim_user" -- test -x "$dir/quorvenal" ||
  fail "$dir is not reachable by $exim_user; set TMPDIR to a directory it can enter"
mailer="$exim -C $conf -oi -odi -f list-request list-redist"

cat >"$conf" <<EOF
primary_hostname = localhost
qualify_domain = localhost
domainlist local_domains = localhost
spool_directory = $dir/spool
log_file_path = $dir/log/%slog
exim_path = $exim
keep_environment =
# Keep the poster's Return-Path: so that quorvenal is seen removing it.
return_path_remove = false

begin routers
aliases:
  driver = redirect
  domains = +local_domains
  data = \${lookup{\$local_part}lsearch{$dir/aliases}}
  pipe_transport = pipe
  file_transport = file

begin transports
pipe:
  driver = pipe
  use_shell
  return_fail_output
  environment = TMPDIR=$dir/tmp
  timeout = 60s
file:
  driver = appendfile
EOF

# The forms the manual page recommends, each with this test's own paths.
case $form in
plain) list="\"|$filter | $mailer\"" ;;
pipefail) list="\"|/bin/bash -o pipefail -c '$filter | $mailer'\"" ;;
wrapper)
  cat >"$dir/list-filter" <<EOF
#!/bin/sh
# Hands the list its mail only when quorvenal has filtered all of it.
set -eu
tmp=\$(mktemp)
trap 'rm -f "\$tmp"' EXIT
$filter >"\$tmp"
$mailer <"\$tmp"
EOF
  chmod 755 "$dir/list-filter"
  list="|$dir/list-filter"
  ;;
helpline) list="\"|$filter|$exim -C $conf -oi -q -f list-request list-redist\"" ;;
*) fail "unknown form $form" ;;
esac
cat >"$dir/aliases" <<EOF
list: $list
list-redist: $dir/mail/list-redist
list-request: $dir/mail/list-request
poster: $dir/mail/poster
EOF

# The posting: every header the list must not pass on, one with a
# continuation line, and body lines that look like headers, a lone dot
# and a long line.
long=$(printf 'x%.0s' $(seq 1 5000))
cat >"$dir/message" <<EOF
Return-Path: <poster@localhost>
Received: from mail.example.net (mail.example.net [192.0.2.10])
	by list.example.org with ESMTP id 4D2A1
From: Poster <poster@localhost>
To: list@localhost
Subject: Minutes
Sender: poster@localhost
	(continued)
Reply-To: poster@localhost
Errors-To: poster@localhost
Return-Receipt-To: poster@localhost
X-Loop: list@localhost
Precedence: list
Date: Tue, 22 Dec 2026 09:13:55 +0000
Message-ID: <minutes.1@localhost>

Body lines that look like headers stay:
Received: from nowhere
X-Loop: list@localhost
Precedence: junk
.
$long
end
EOF
sed '1,/^$/d' "$dir/message" >"$dir/expected-body"

# Exim notes on standard error that -C cost it root; shown only on failure.
"$exim" -C "$conf" -odi -oi -f poster@localhost list@localhost <"$dir/message" 2>"$dir/submit.err" ||
  fail "Exim refused the posting (status $?): $(cat "$dir/submit.err")"

# A bounce is handed to a background delivery: wait (bounded) until no
# Exim of ours runs and the queue is empty.
for _ in $(seq 1 100); do
  if ! pgrep -f -- "-C $conf" >/dev/null &&
    [ "$("$exim" -C "$conf" -bpc 2>/dev/null)" = 0 ]; then
    break
  fi
  sleep 0.1
done
log=$dir/log/mainlog
echo "--- Exim main log"
cat "$log"
echo "---"
[ "$("$exim" -C "$conf" -bpc 2>/dev/null)" = 0 ] || fail "messages left in the queue: $("$exim" -C "$conf" -bp 2>&1)"
# Exim notes each use of -C by its own user in the panic log; anything
# else there is a real fault.
panic=$(grep -v 'exim user lost privilege for using -C option' "$dir/log/paniclog" 2>/dev/null || true)
[ -z "$panic" ] || fail "Exim panicked: $panic"
! grep -q ' == ' "$log" || fail "a delivery was deferred"
[ -z "$(ls -A "$dir/tmp")" ] || fail "the pipe left files behind: $(ls -A "$dir/tmp")"
redist=$dir/mail/list-redist

# The outcome each form must have: d = the cleaned message delivered,
# e = an empty message delivered although the filter failed (the caveat),
# b = the posting bounced to the poster, nothing handed on.
case $form/$fault in
helpline/* | wrapper/refused) outcome=b ;;
*/none) outcome=d ;;
plain/refused) outcome=e ;;
pipefail/refused) outcome=eb ;;
esac

case $outcome in
*b*)
  grep -q ' \*\* |.* <list@localhost> R=aliases T=pipe: Child process of pipe transport returned 1' "$log" ||
    fail "Exim did not fail the pipe delivery"
  [ -s "$dir/mail/poster" ] || fail "no bounce reached the poster"
  grep -q '^Subject: Mail delivery failed' "$dir/mail/poster" || fail "the poster's mail is no bounce"
  if [ "$fault" = refused ]; then
    grep -qF "$dir/quorvenal: malloc(INBUFSIZE) failed!" "$dir/mail/poster" ||
      fail "the bounce does not carry quorvenal's diagnostic"
  fi
  ;;
*)
  ! grep -q ' \*\* ' "$log" || fail "a delivery failed"
  grep -q ' => |.* <list@localhost> R=aliases T=pipe$' "$log" || fail "no pipe delivery logged"
  [ ! -e "$dir/mail/poster" ] || fail "the poster got a bounce"
  ;;
esac

case $outcome in
d*)
  grep -q " => $redist <list-redist@localhost> R=aliases T=file$" "$log" || fail "no delivery to list-redist logged"
  [ "$(grep -c '^From ' "$redist")" = 1 ] || fail "not exactly one message in list-redist"
  # Exim's mailbox: its "From " line, then the second Exim's Received:,
  # then what quorvenal wrote.
  sed -n '2,/^$/p' "$redist" >"$dir/got-headers"
  grep -q '^Received: from .* by localhost with local' "$dir/got-headers" || fail "no Received: of the re-injection"
  sed -n '2p' "$dir/got-headers" | grep -qF '(envelope-from <list-request@localhost>)' ||
    fail "the Received: is not the re-injection's"
  awk 'NR == 1 || (skip && /^[ \t]/) { skip = 1; next } { skip = 0; print }' "$dir/got-headers" >"$dir/got-rest"
  cat >"$dir/expected-rest" <<EOF
From: Poster <poster@localhost>
To: list@localhost
Subject: Minutes
Date: Tue, 22 Dec 2026 09:13:55 +0000
Message-ID: <minutes.1@localhost>
X-Loop: list@localhost
Precedence: bulk

EOF
  diff -u "$dir/expected-rest" "$dir/got-rest" || fail "header block differs"
  # The body as posted, then the newline that Exim's pipe transport adds
  # after each message (message_suffix) and appendfile's own.
  printf '\n\n' >>"$dir/expected-body"
  sed '1,/^$/d' "$redist" >"$dir/got-body"
  cmp "$dir/expected-body" "$dir/got-body" || fail "body differs"
  ;;
e*)
  # The mailer took the empty output for a message and sent it on.
  grep -q " => $redist <list-redist@localhost> R=aliases T=file$" "$log" || fail "no delivery to list-redist logged"
  ! grep -q '^Subject: Minutes' "$redist" || fail "the posting itself reached the list"
  ;;
*)
  [ ! -e "$redist" ] || fail "list-redist got mail: $(cat "$redist")"
  ;;
esac
echo "PASS: $form/$fault"
