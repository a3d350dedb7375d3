#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# A mailing list on a real sendmail 8.17, set up from Debian's packages as a
# list admin's machine has it: the MTA daemon listening on 127.0.0.1:25, the
# MSP (/usr/sbin/sendmail) handing what it is given to that daemon, local
# users whose mail procmail writes to ~/Maildir (Debian's local mailer,
# sensible-mda, runs procmail), and the list's line in /etc/aliases. The
# posting arrives over SMTP, as from another host. Everything runs in private
# namespaces (tests/mta/namespaces.sh): nothing on this machine changes.
#
# Usage: sendmail_test.sh fetch CACHE [FROM]
#        sendmail_test.sh CASE CACHE QUORVENAL PRELOAD
# CASE names one of the case_* functions below or of scenarios.sh, "." for
# "_": plain.none is case_plain_none.
# shellcheck source=../init.sh
source "$(dirname "${BASH_SOURCE[0]}")/../init.sh"
# shellcheck source=case.sh
source "$(dirname "${BASH_SOURCE[0]}")/case.sh"

mta_name=sendmail
# sendmail itself, and sensible-mda, the local mailer Debian's sendmail.mc
# names, which brings procmail.
mta_packages=(sendmail-bin sendmail-base sendmail-cf sensible-mda)
mta_state=(/etc/mail /var/lib/sendmail /var/spool/mqueue /var/spool/mqueue-client)
mta_variants=()
# sendmail runs every line with /bin/sh: the README's is behind "exec".
mta_readme_line=$readme_exec_line
# Reading standard input fails in the header block, which quorvenal reads
# with read(2): after sendmail's Received: (about 190 bytes) and the first
# line of the posting's, which is its Message-ID in case_maillog_readerror.
read_budget=300
# sendmail logs through syslog: to the namespaces' mail log (case.sh).
log=$mail_log

# ---------------------------------------------------------------- machine

# What sendmail's maintainer scripts do on installation, then what the list
# admin does, in that order.
set_up() {
  # The list's host is lists.example.org; example.org is the mail domain,
  # Debian's "mail name". /etc/hosts stands in for DNS, which sendmail asks
  # whether a sender's domain exists; there is no name server in here.
  hostname lists
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tlists.example.org lists example.org\n' >/etc/hosts
  echo example.org >/etc/mailname
  rm -f /etc/resolv.conf
  echo 'nameserver 127.0.0.1' >/etc/resolv.conf

  # sendmail-base's and sendmail-bin's postinst: the MTA's and the MSP's
  # users and groups, the alternatives behind /usr/sbin/sendmail; then the
  # MSP's set-group-ID bit, and Debian's configuration: sendmail.conf,
  # sendmail.mc and submit.mc from its prototypes (masquerading as the mail
  # name), directories and their modes, the databases, sendmail.cf and
  # submit.cf. update_sendmail exits 1 whenever it created something.
  local u
  sendmail_users_and_commands
  chown root:smmsp /etc/mail/sasl /etc/mail/tls
  chown root:smmsp /usr/libexec/sendmail/sendmail /usr/libexec/sendmail/mailstats
  chmod 2755 /usr/libexec/sendmail/sendmail /usr/libexec/sendmail/mailstats
  /usr/share/sendmail/update_sendmail >"$work/update_sendmail.out" 2>&1 || true
  if [ ! -s /etc/mail/sendmail.cf ] || [ ! -s /etc/mail/submit.cf ]; then
    framework_failure "update_sendmail made no configuration: $(cat "$work/update_sendmail.out")"
  fi

  # The admin: mail for example.org is delivered here, to local users whose
  # procmail writes Maildir (a DEFAULT ending in "/").
  echo example.org >>/etc/mail/local-host-names
  for u in alice bob carol poster owner; do
    adduser --quiet --disabled-password --gecos '' "$u"
    # shellcheck disable=SC2016 # for procmail to expand
    echo 'DEFAULT=$HOME/Maildir/' >"/home/$u/.procmailrc"
    chown "$u:" "/home/$u/.procmailrc"
  done
  # and trusts the pipe's user, but in the cases about Debian's
  # configuration as installed.
  case $mta_case_name in
  untrusted | progenv) ;;
  *) trust_pipe_user ;;
  esac
}

# sendmail's log, passed or failed: what it says is worth reading, with
# quorvenal's lines among its own.
show_logs() {
  echo "--- sendmail's log and quorvenal's lines (syslog)"
  grep -E " (sm-mta|sendmail|sm-msp-queue|quorvenal)\[" "$log" || true
}

# The pipe runs as mail (DefaultUser=mail:mail in Debian's sendmail.cf;
# case_progenv), and resubmits with -f: the MSP marks that with an
# X-Authentication-Warning unless mail is one of its trusted users.
# Debian's submit.mc reads no list of them; FEATURE(use_ct_file) makes it
# read /etc/mail/trusted-users, and make rebuilds submit.cf from it.
trust_pipe_user() {
  sed -i "/^FEATURE(\`msp'/i FEATURE(\`use_ct_file')dnl" /etc/mail/submit.mc
  echo mail >>/etc/mail/trusted-users
  make -s -C /etc/mail >"$work/make.out" 2>&1 || framework_failure "make -C /etc/mail: $(cat "$work/make.out")"
  grep -q '^Ft/etc/mail/trusted-users' /etc/mail/submit.cf || framework_failure "submit.cf reads no trusted-users"
}

# /etc/aliases with LINE as the list's entry and MEMBERS as its members,
# and its database.
set_list() { # LINE MEMBERS
  cat >/etc/aliases <<EOF
postmaster: root
root: owner
MAILER-DAEMON: postmaster
list: "$1"
list-request: owner
list-redist: $2
EOF
  newaliases >/dev/null
}

# The daemon as Debian's init script starts it, less its -q10m: the test
# decides when the queue is run.
start_sendmail() {
  local pidfile=/run/sendmail/mta/sendmail.pid
  /usr/sbin/sendmail-mta -Am -L sm-mta -bd
  await test -s "$pidfile" || framework_failure "the daemon did not start: $(cat "$log")"
  daemon_pid=$(head -n 1 "$pidfile")
}

# The posting over SMTP, as another host hands it over: lines end in CR LF
# (sendmail refuses bare line feeds), and smtplib doubles leading dots.
post() {
  /usr/bin/python3 - "$posting" <<'EOF' || fail "the MTA refused the posting"
import smtplib, sys
with open(sys.argv[1], "rb") as f:
    message = f.read().replace(b"\n", b"\r\n")
with smtplib.SMTP("127.0.0.1", 25) as smtp:
    smtp.sendmail("poster@example.org", ["list@example.org"], message)
EOF
}

# The processes in the namespaces but the daemon, the syslog listener, a
# case's DNS server and this script, one PID a line.
busy() { other_processes "$daemon_pid" "$mta_syslog_pid" "${mta_dns_pid:-}"; }
idle() { [ -z "$(busy)" ]; }

# Waits until sendmail is done: no process left in the namespaces but the
# daemon, the syslog listener and this script; then until the log has
# every line written so far.
settle() {
  local busy
  if ! await idle; then
    busy=$(busy)
    [ -z "$busy" ] || fail "sendmail still at work after 30 s: $(ps -o pid,user,args -p "${busy//$'\n'/,}")"
  fi
  mta_syslog_flush
}

# ---------------------------------------------------------------- checks

queued() { # messages in sendmail's queue DIR
  find "$1" -maxdepth 1 -name 'qf*' | wc -l
}

maildir() { echo "/home/$1/Maildir"; }

# The header block of FILE, with what changes from one delivery to the next
# (queue IDs, dates) and the package's version masked.
headers_of() {
  sed -n '1,/^$/p' "$1" | sed -E \
    -e 's/ id [0-9A-Za-z]{14}$/ id QUEUEID/' \
    -e 's/^(\tfor [^;]*); .*$/\1; DATE/' \
    -e 's#\([0-9.]+/[0-9.]+/Debian-[^)]*\)#(VERSION/Debian)#' \
    -e 's#\([0-9.]+/[0-9.]+/Submit\)#(VERSION/Submit)#' \
    -e 's/^Date: .* GMT$/Date: DATE/' \
    -e 's/^Message-Id: <[0-9]{12}\.[0-9A-Za-z]{14}@/Message-Id: <MESSAGEID@/'
}

body_of() {
  sed '1,/^$/d' "$1"
}

# sendmail's own change to the body: its submission (the MSP's relay
# mailer, L=2040) folds long lines, ending each piece but the last with "!"
# and starting the next with a space. Pinned down with cat in the pipe
# (case_cat) on the posting's 5000-byte line: pieces of 2039 bytes, then
# 2047 (a line of 2049 bytes, over the limit), then the last 914.
sendmail_fold() {
  awk '
    length($0) <= 2040 { print; next }
    {
      line = $0
      printf "%s!\n", substr(line, 1, 2039)
      line = substr(line, 2040)
      while (length(line) > 2047) {
        printf " %s!\n", substr(line, 1, 2047)
        line = substr(line, 2048)
      }
      printf " %s\n", line
    }'
}

# The MTA's lines above a redistributed copy: the Return-Path of the local
# delivery, the Received of the MTA, and the Received of the MSP that the
# pipe's mailer ran; WARNING is "warned" when the pipe's user is not
# trusted.
mta_lines() {
  cat <<'EOF'
Return-Path: <list-request@example.org>
Received: from lists.example.org (localhost [127.0.0.1])
	by lists.example.org (VERSION/Debian) with ESMTP id QUEUEID
	for <list-redist@lists.example.org>; DATE
Received: (from mail@localhost)
	by lists.example.org (VERSION/Submit) id QUEUEID
	for list-redist; DATE
EOF
  if [ "${1:-}" = warned ]; then
    echo 'X-Authentication-Warning: lists.example.org: mail set sender to list-request using -f'
  fi
}

# USER got exactly one copy, with the header block HEADERS (a file) and the
# posting's body as sendmail's submission passes it on.
expect_copy() {
  local user=$1 headers=$2 got
  got=$(the_mail "$user")
  headers_of "$got" | diff -u "$headers" - || fail "$user: the header block differs"
  body_of "$posting" | sendmail_fold | cmp - <(body_of "$got") || fail "$user: the body differs"
}

expect_clean_copies() { # each member got one clean copy
  expected_clean_headers "$(mta_lines "${1:-}")" "" >"$work/expected-headers"
  expect_copy alice "$work/expected-headers"
  expect_copy bob "$work/expected-headers"
}

# The same under the README's line (expected_list_headers), of the
# posting or of the signed posting SIGNED ($posting), whose Sender
# sendmail writes on one line (case_cat).
expect_list_copies() { # [SIGNED]
  expected_list_headers "$(mta_lines)" "" "$@" | sed '/^Sender:/{N;s/\n\t/ /;}' >"$work/expected-headers"
  expect_copy alice "$work/expected-headers"
  expect_copy bob "$work/expected-headers"
}

# Each member got one message holding only the headers sendmail makes up
# for an empty input.
expect_empty_copies() {
  {
    mta_lines
    cat <<'EOF'
Date: DATE
From: list-request@example.org
Message-Id: <MESSAGEID@lists.example.org>

EOF
  } >"$work/expected-headers"
  local user got
  for user in alice bob; do
    got=$(the_mail "$user")
    headers_of "$got" | diff -u "$work/expected-headers" - || fail "$user: the header block differs"
    [ -z "$(body_of "$got")" ] || fail "$user: the message has a body: $(body_of "$got")"
  done
}

# The poster got one bounce from sendmail; prints its file.
expect_bounce() {
  local got
  got=$(the_mail poster)
  if ! grep -qx 'From: Mail Delivery Subsystem <MAILER-DAEMON@example.org>' "$got" ||
    ! grep -qx 'Subject: Returned mail: see transcript for details' "$got"; then
    fail "the poster's message is no bounce: $(cat "$got")"
  fi
  echo "$got"
}

expect_log() { # a line of the log matches the extended regular expression
  grep -qE -- "$1" "$log" || fail "no log line matches: $1"
}

# The log line of the delivery to the pipe COMMAND, which the prog mailer
# runs as the user mail (uid 8) for the alias list, ends in stat=STATUS.
pipe_log() { # COMMAND STATUS
  echo "to=\"$(ere "$1")\", ctladdr=<list@example.org> \(8/0\), .*mailer=prog, .*stat=$2\$"
}
expect_pipe_log() { expect_log "$(pipe_log "$@")"; }

expect_queues() { # messages in the MTA's queue and in the MSP's
  local mta msp
  mta=$(queued /var/spool/mqueue)
  msp=$(queued /var/spool/mqueue-client)
  [ "$mta/$msp" = "$1/$2" ] ||
    fail "queues hold $mta (MTA) and $msp (MSP) messages, not $1 and $2: $(mailq 2>&1)"
}

# --------------------------------------------- the hooks of scenarios.sh

mta_members=(alice bob)
mta_bystanders=(poster owner carol)
mta_output_logged=no
# The prog mailer passes no queue ID to the line.
mta_id_passed=no
list_members="alice, bob"

mta_line() {
  set_list "|$1" "$list_members"
  [ -n "${daemon_pid:-}" ] || start_sendmail
}
mta_post() {
  post
  settle
}
mta_queue_run() {
  /usr/sbin/sendmail-mta -q
  settle
}
# The MSP that the pipe's mailer ran sent the copy on as the list's.
mta_copy_logged() { echo ' from=list-request, .*relay=mail@localhost$'; }
mta_expect_sent() { expect_pipe_log "|$1" Sent; }
mta_expect_queue_empty() { expect_queues 0 0; }
# The daemon logs the Message-ID of what comes in as msgid=.
mta_arrival_id() { # MESSAGE_ID
  sed -nE "s/.* sm-mta\[[0-9]+\]: ([0-9A-Za-z]+): from=.*, msgid=<$(ere "$1")>, .*/\1/p" "$log" | head -n 1
}
mta_pipe_logged() { # ID deferred|sent LINE
  local status
  case $2 in
  deferred) status='Deferred: prog mailer \(/bin/sh\) exited with EX_TEMPFAIL' ;;
  sent) status=Sent ;;
  *) framework_failure "mta_pipe_logged: unknown outcome $2" ;;
  esac
  grep -E -- " sm-mta\[[0-9]+\]: $1: $(pipe_log "|$3" "$status")" "$log" ||
    fail "sendmail did not log the pipe's line for $1"
}

# sendmail keeps the mailer's output of a deferred delivery nowhere (not
# in its log, not with -v): run by hand as sendmail runs it, the line
# shows the failure; then the posting in the queue, with the prog mailer's
# EX_TEMPFAIL as the reason.
mta_expect_deferred() { # LINE DIAGNOSTIC
  local status=0
  runuser -u mail -- env -i AGENT=sendmail /bin/sh -c "$1" <"$posting" \
    >"$work/by-hand.out" 2>"$work/by-hand.err" || status=$?
  if [ "$status" -ne 75 ] || [ -s "$work/by-hand.out" ] || [ "$(cat "$work/by-hand.err")" != "$2" ]; then
    fail "by hand the line exits $status, writes $(wc -c <"$work/by-hand.out") bytes and says: $(cat "$work/by-hand.err")"
  fi
  expect_pipe_log "|$1" 'Deferred: prog mailer \(/bin/sh\) exited with EX_TEMPFAIL'
  expect_queues 1 0
  mailq 2>&1 | grep -qF '(Deferred: prog mailer (/bin/sh) exited with EX_TEMPFAIL)' ||
    fail "mailq does not show why: $(mailq 2>&1)"
}

# What sendmail keeps is the pipe's command as expanded from the alias
# when the posting came in: a rewritten alias line and a new alias
# database do not reach it, and the next queue run runs the old line
# again. Only a fault outside the line can be mended, here by removing
# the library that stood for it.
mta_mend() { # LINE MENDED
  case $1 in
  *"$preload"*) ;;
  *) framework_failure "sendmail keeps the line it expanded: only a fault outside it can be mended" ;;
  esac
  mta_line "$2"
  mta_queue_run
  [ "$(grep -cE "to=\"$(ere "|$1")\", .*stat=Deferred" "$log")" -eq 2 ] ||
    fail "the queue run did not run the queued line again"
  expect_queues 1 0
  expect_no_copies
  expect_no_mail "${mta_bystanders[@]}"
  # LD_PRELOAD now names no file: the loader says so and goes on.
  rm "$preload"
  mended_line=$1
}

# sendmail runs the line with /bin/sh, and takes any other status than
# EX_TEMPFAIL for a permanent failure: the kill as status 137, quorvenal's
# failure under pipefail as 1.
mta_expect_bounced() { # LINE killed | LINE failed DIAGNOSTIC
  local bounce
  case $2 in
  killed)
    expect_pipe_log "|$1" 'unknown mailer error 137'
    bounce=$(expect_bounce)
    grep -qx 'Diagnostic-Code: X-Unix; 137' "$bounce" || fail "the bounce does not give status 137"
    ;;
  failed)
    expect_pipe_log "|$1" 'unknown mailer error 1'
    expect_log ' DSN: unknown mailer error 1$'
    bounce=$(expect_bounce)
    grep -qxF -- "$3" "$bounce" || fail "the bounce does not carry quorvenal's diagnostic: $(cat "$bounce")"
    ;;
  *) framework_failure "mta_expect_bounced: unknown reason $2" ;;
  esac
  rm "$bounce"
}

# Behind "exec" the shell gives its place to quorvenal: sendmail sees the
# signal and defers the posting.
mta_expect_kept() { # LINE
  expect_log ': SYSERR\(root\): mailer prog died with signal 9$'
  expect_pipe_log "|$1" 'Deferred: prog mailer \(/bin/sh\) exited with EX_TEMPFAIL'
  expect_queues 1 0
}

# carol forwards her mail to the list.
mta_add_looper() {
  echo list@example.org >/home/carol/.forward
  chown carol: /home/carol/.forward
  list_members="alice, bob, carol"
}

# The list's copy reaches the pipe a second time (sendmail's hop count
# does not trip: quorvenal removed the Received headers it counts), and
# quorvenal drops it there for its X-Loop.
mta_expect_loop_stopped() { # LINE
  [ "$(grep -cE "to=\"$(ere "|$1")\", .*stat=Sent$" "$log")" -eq 2 ] ||
    fail "the pipe did not run exactly twice"
}

# With a fault the mailer still reads what quorvenal wrote, nothing, and
# the MSP sends that on: each member gets a message of nothing but the
# headers sendmail makes up. (No read error here: the stream cases of
# sendmail are the refused allocation's.)
expect_faulty_copies() { # FAULT
  [ "$1" = refused ] || framework_failure "no copy of a read error in the stream form under sendmail is known"
  expect_empty_copies
}

# --------------------------------------------------------------- the cases

# The posting to the list, whose alias is LINE, is deferred: sendmail keeps
# it in its queue, with the prog mailer's EX_TEMPFAIL as the reason.
post_and_expect_deferred() {
  mta_line "$1"
  mta_post
  expect_pipe_log "|$1" 'Deferred: prog mailer \(/bin/sh\) exited with EX_TEMPFAIL'
  expect_queues 1 0
}

# The MTA's own changes, pinned down with cat in quorvenal's place: above
# the message the local delivery's Return-Path and the Received headers of
# both passes; the posting's own Return-Path does not reach the pipe; the
# address header with a continuation line (Sender:) comes out joined, as
# sendmail writes the address headers it has rewritten; the long body line
# is folded. Nothing else changes.
case_cat() {
  mta_line "/bin/cat | $mailer"
  mta_post
  {
    mta_lines
    cat <<'EOF'
Received: from lists.example.org (localhost [127.0.0.1])
	by lists.example.org (VERSION/Debian) with ESMTP id QUEUEID
	for <list@example.org>; DATE
Received: from mail.example.net (mail.example.net [192.0.2.10])
	by list.example.org with ESMTP id 4D2A1
From: Poster <poster@example.org>
To: list@example.org
Subject: Minutes
Sender: poster@example.org (continued)
Reply-To: poster@example.org
Errors-To: poster@example.org
Return-Receipt-To: poster@example.org
X-Loop: another-list@example.net
Precedence: list
Date: Tue, 22 Dec 2026 09:13:55 +0000
Message-ID: <minutes.1@example.org>

EOF
  } >"$work/expected-headers"
  expect_copy alice "$work/expected-headers"
  expect_copy bob "$work/expected-headers"
  # The fold is real: the posting has a line that sendmail must split.
  body_of "$posting" | sendmail_fold | cmp -s - <(body_of "$posting") &&
    framework_failure "the posting has no line long enough to fold"
  expect_done
}

# Debian's configuration as installed: the pipe's user is not trusted. -f
# still sets the sender, and the MSP says so in a header of every copy.
case_untrusted() {
  mta_line "$handoff"
  mta_post
  mta_expect_sent "$handoff"
  expect_log ' Authentication-Warning: lists\.example\.org: mail set sender to list-request using -f$'
  expect_clean_copies warned
  expect_done
}

# With -odq the MSP only queues the copy; Debian's cron job runs the MSP's
# queue every 20 minutes. Here its command runs once, as cron would run it.
case_queued() {
  local line="$filter -- ${mailer/-oi/-oi -odq}" cron
  mta_line "$line"
  mta_post
  mta_expect_sent "$line"
  expect_log ' to=list-redist, .*stat=queued$'
  expect_queues 0 1
  expect_no_mail "${mta_members[@]}"
  cron=$(awk '$6 == "smmsp" && /cron-msp/ { $1 = $2 = $3 = $4 = $5 = $6 = ""; print }' /etc/cron.d/sendmail)
  [ -n "$cron" ] || framework_failure "no MSP queue run in /etc/cron.d/sendmail"
  runuser -u smmsp -- env -i PATH=/usr/bin:/bin SHELL=/bin/sh HOME=/var/lib/sendmail \
    LOGNAME=smmsp /bin/sh -c "$cron" || fail "the cron job failed"
  settle
  expect_clean_copies
  expect_done
}

# The help screen's smail line, with sendmail's own mailer in smail's
# place. To sendmail -q means "run the queue", which Debian's submit.cf
# (PrivacyOptions restrictqrun) allows no ordinary user: the mailer exits
# 77 (EX_NOPERM), a permanent failure, and the posting bounces at once.
case_helpline() {
  local line="/usr/bin/quorvenal|/usr/sbin/sendmail -oi -q -f list-request list-redist" bounce
  mta_line "$line"
  mta_post
  expect_pipe_log "|$line" 'Insufficient permission'
  expect_log ' DSN: Insufficient permission$'
  bounce=$(expect_bounce)
  grep -qxF 'You do not have permission to process the queue' "$bounce" ||
    fail "the bounce does not say why: $(cat "$bounce")"
  rm "$bounce"
  expect_no_copies
  expect_done
}

# Who runs the pipe, and how: a program of the test's own in quorvenal's
# place records its user, its parent (what sendmail started), that
# parent's environment and working directory.
case_progenv() {
  cat >/usr/local/bin/show-pipe <<'EOF'
#!/bin/sh
{
  id
  readlink /proc/$PPID/exe
  xargs -0 echo </proc/$PPID/cmdline
  tr '\0' '\n' </proc/$PPID/environ
  readlink /proc/$PPID/cwd
  echo ---
  env
} >/tmp/pipe
cat >/dev/null
EOF
  chmod 755 /usr/local/bin/show-pipe
  mta_line "/usr/local/bin/show-pipe"
  mta_post
  mta_expect_sent "/usr/local/bin/show-pipe"
  # The user mail (DefaultUser in Debian's sendmail.cf), the
  # line run by "sh -c" (the prog mailer's P=/bin/sh, which is dash: no
  # pipefail), an environment of AGENT=sendmail alone (no PATH, no HOME,
  # no TMPDIR), in /; the programs of the line get PWD from the shell too.
  diff -u - /tmp/pipe <<'EOF' || fail "the pipe runs otherwise"
uid=8(mail) gid=8(mail) groups=8(mail)
/usr/bin/dash
sh -c /usr/local/bin/show-pipe
AGENT=sendmail
/
---
AGENT=sendmail
PWD=/
EOF
}

# With no PATH in its environment, quorvenal looks for a mailer named
# without a "/" where execvp(3) looks by default, /bin and /usr/bin.
case_barename() { mailer_not_found; }

# An admin who turns on smrsh (FEATURE(smrsh), which Debian's sendmail.mc
# leaves out) lets the pipe run only programs in /etc/mail/smrsh, and no
# shell syntax. quorvenal itself is not put there: any .forward could then
# run any program through "quorvenal -- program". The list's line goes in
# a script of its own, which the alias names, holding the README's line
# (quorvenal-mta(7) shows it); a line that names quorvenal itself, in
# either form, is refused and bounces at once.
case_smrsh() {
  local wrapper=/etc/mail/smrsh/list-filter line bounce
  sed -i "/^MAILER_DEFINITIONS/i FEATURE(\`smrsh')dnl" /etc/mail/sendmail.mc
  make -s -C /etc/mail >"$work/make.out" 2>&1 || framework_failure "make -C /etc/mail: $(cat "$work/make.out")"
  grep -q '^Mprog,[[:space:]]*P=/usr/libexec/sendmail/smrsh,' /etc/mail/sendmail.cf ||
    framework_failure "sendmail.cf does not run smrsh"
  printf '#!/bin/sh\n%s\n' "$mta_readme_line" >"$wrapper"
  chmod 755 "$wrapper"
  mta_line "$wrapper"
  mta_post
  mta_expect_sent "$wrapper"
  expect_list_copies
  expect_no_mail "${mta_bystanders[@]}"

  for line in "$handoff" "$(stream_line plain none)"; do
    mta_line "$line"
    mta_post
    expect_pipe_log "|$line" 'Service unavailable'
    bounce=$(expect_bounce)
    grep -qxF 'smrsh: "quorvenal" not available for sendmail programs (stat failed)' "$bounce" ||
      fail "the bounce does not say why: $(cat "$bounce")"
    rm -f "$bounce"
  done
  expect_list_copies
  expect_done
}

# quorvenal killed just before it would run the mailer (scenarios.sh):
# under the README's line, which sendmail runs with /bin/sh, and behind
# "exec".
case_kill_shell() { kill_case "$readme_line" bounced; }
case_kill_exec() { kill_case "$mta_readme_line" kept expect_list_copies; }

# ---------------------------------------------------------------- the soak

# Three members, the pipe's user trusted; the line behind "exec ", which
# makes /bin/sh give its place to quorvenal: a kill is then sendmail's to
# see, which defers the posting.
soak_mta=sendmail
soak_members=(/home/alice/Maildir /home/bob/Maildir /home/carol/Maildir)
soak_bounces=(/home/poster/Maildir /home/owner/Maildir)
soak_recommended_line=$mta_readme_line
soak_stream_line=${readme_line/ -- / | }
# Debian's sendmail.mc lets the daemon take 15 connections a second; with
# 20 postings in flight, each one connection in and one back from the
# pipe's mailer, it then stops answering for minutes ("deferring
# connections on daemon MTA-v4: 15 per second"), which slows the soak
# (the MSP keeps the copies, a queue run delivers them) and proves nothing
# more: the soak allows 1000.
soak_prepare() {
  sed -i "s/^define(\`confCONNECTION_RATE_THROTTLE', \`15')dnl$/define(\`confCONNECTION_RATE_THROTTLE', \`1000')dnl/" /etc/mail/sendmail.mc
  make -s -C /etc/mail >"$work/make.out" 2>&1 || framework_failure "make -C /etc/mail: $(cat "$work/make.out")"
  grep -qx 'O ConnectionRateThrottle=1000' /etc/mail/sendmail.cf ||
    framework_failure "sendmail.cf does not allow 1000 connections a second"
}
soak_recommend() { :; }
soak_set_line() {
  list_members="alice, bob, carol"
  mta_line "$1"
}
soak_post() {
  local posting=$1
  post
}
soak_settled() { idle; }
soak_deferrals() { grep -c ' mailer=prog, .* stat=Deferred' "$log" || true; }
soak_queued() { echo $(($(queued /var/spool/mqueue) + $(queued /var/spool/mqueue-client))); }
soak_flush() {
  /usr/sbin/sendmail-mta -q
  runuser -u smmsp -- /usr/sbin/sendmail -Ac -q
}

mta_main "$@"
