#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# The list's alias lines under a real Postfix 3.7, from Debian's package,
# set up as its maintainer scripts set up a "Local only" system: the
# posting is submitted with Postfix's sendmail, delivered through the
# list's alias line, and the list's copy through list-redist to two
# members' Maildirs. Each case runs in its own private namespaces
# (tests/mta/namespaces.sh) with its own Postfix, which ends with the namespace.
#
# Usage: postfix_test.sh fetch CACHE [FROM]
#        postfix_test.sh CASE CACHE QUORVENAL PRELOAD
# CASE is one of the case_* functions below or of scenarios.sh, a "." for
# each "_" (stream.plain.none is scenarios.sh's plain.none, case_plain_none,
# under the word "stream"). Postfix's own:
#   baseline       tee in quorvenal's place: what Postfix itself changes
#   environment    how Postfix runs the command: without a shell, as whom,
#                  with which PATH, umask, signals and file size limit
#   nopath         the hand-off line naming sendmail without its directory
#   helpline       the help screen's smail line, Postfix's sendmail in
#                  smail's place
#   kill.direct, kill.shell, kill.exec
#                  quorvenal killed under the hand-off line, the README's
#                  line and the same behind "exec" (kill_case)
# shellcheck source=../init.sh
source "$(dirname "${BASH_SOURCE[0]}")/../init.sh"
# shellcheck source=case.sh
source "$(dirname "${BASH_SOURCE[0]}")/case.sh"

mta_name=Postfix
mta_packages=(postfix)
mta_state=(/etc/postfix /var/lib/postfix /var/spool/postfix)
# The stream forms' cases are stream.FORM.FAULT here: those of
# scenarios.sh, FORM.FAULT, under the word "stream".
mta_variants=(stream)
# The README's line has quotes, so /bin/sh runs it: behind "exec".
mta_readme_line=$readme_exec_line
# A read fails once this many bytes have come in: inside the header
# block (Postfix's own lines and the posting's come to about 780 bytes),
# where the filter reads with read(2) and not yet with splice(2), and
# before the posting's Subject: (after its Message-ID, where that comes
# first: case_maillog_readerror).
read_budget=300
mail=/var/mail/list
log=/var/log/postfix.log

# ---------------------------------------------------------------- set-up

# What Debian's postinst does on a fresh install answered "Local only",
# with the list's domain as mail name and among the destinations, on a
# host named list.example.org.
set_up() {
  sed '1,/^$/d' "$posting" >"$work/posting-body"
  # A log of this machine's own Postfix is not this one's.
  rm -f $log
  addgroup --system postfix >/dev/null
  adduser --system --home /var/spool/postfix --no-create-home --disabled-password \
    --ingroup postfix postfix >/dev/null
  addgroup --system postdrop >/dev/null
  (
    cd /var/spool/postfix || exit
    install -d -o postfix -g root -m 700 private
    install -d -o root -g root -m 755 pid
    install -d -o postfix -g root -m 755 public
    for d in incoming active bounce defer deferred flush saved corrupt; do
      install -d -o postfix -g root -m 700 "$d"
    done
    # as set_maildrop_perms does
    install -d -o postfix -g postdrop -m 1730 maildrop
    chown postfix:postdrop public
    chmod 2710 public
  )
  chown root:postdrop /usr/sbin/postdrop /usr/sbin/postqueue
  chmod 2555 /usr/sbin/postdrop /usr/sbin/postqueue
  install -d -o postfix -g postfix /var/lib/postfix
  (
    cd /etc/postfix || exit
    cp /usr/share/postfix/dynamicmaps.cf dynamicmaps.cf
    cp /usr/share/postfix/master.cf.dist master.cf
    cp /usr/share/postfix/main.cf.debian main.cf
    echo example.org >/etc/mailname
    postconf -e "smtpd_relay_restrictions=permit_mynetworks permit_sasl_authenticated defer_unauth_destination" \
      myhostname=list.example.org \
      alias_maps=hash:/etc/aliases \
      alias_database=hash:/etc/aliases \
      myorigin=/etc/mailname \
      "mydestination=\$myhostname, example.org, localhost.example.org, localhost" \
      relayhost= \
      "mynetworks=127.0.0.0/8 [::ffff:127.0.0.0]/104 [::1]/128" \
      mailbox_size_limit=0 \
      recipient_delimiter=+ \
      inet_interfaces=loopback-only \
      default_transport=error \
      relay_transport=error \
      inet_protocols=all
    # No syslog here: Postfix's own log file, written by postlogd.
    postconf -e maillog_file=$log
    cp /usr/share/postfix/main.cf.dist main.cf.proto
    cp /usr/share/postfix/master.cf.dist master.cf.proto
  )
  # Postfix does not trust a main.cf changed within the last second or
  # two and waits for it to settle; an admin's file is long settled.
  touch -d '1 minute ago' /etc/postfix/main.cf
  # The members' and the list owner's Maildirs, made by Postfix under a
  # directory of the user that runs deliveries from /etc/aliases.
  install -d -o nobody -g nogroup -m 700 $mail
}

# Shown on failure and success alike: what Postfix logged for the case,
# and the mail log (syslog), where quorvenal's lines go.
show_logs() {
  echo "--- Postfix log ($log)"
  cat $log 2>/dev/null || true
  echo "--- the mail log (syslog)"
  cat "$mail_log" 2>/dev/null || true
  echo "---"
}

# The members, as list-redist lists them, and more lines for /etc/aliases.
redist="$mail/alice/, $mail/bob/"
more_aliases=()

# /etc/aliases with the given line for "list" and the given extra lines;
# then newaliases, as the admin runs it.
aliases() {
  local list=$1
  shift
  {
    echo "# See man 5 aliases for format"
    echo "postmaster:    root"
    echo "root: $mail/root/"
    echo "list: $list"
    echo "list-redist: $redist"
    echo "list-request: $mail/request/"
    echo "poster: $mail/poster/"
    [ $# = 0 ] || printf '%s\n' "$@"
  } >/etc/aliases
  newaliases
}

start_postfix() {
  # Postfix notices a rebuilt alias database by its time of change, in
  # whole seconds: one rebuilt within the second that the first was made
  # would go unseen. An admin's database is older than that.
  touch -d '1 minute ago' /etc/aliases /etc/aliases.db
  # As the init script and the systemd unit do before starting.
  /usr/lib/postfix/configure-instance.sh - >/dev/null
  postfix start || framework_failure "postfix start failed: $(cat $log)"
}

# ------------------------------------------------------------- the queue

# A line in the log, written once every line that Postfix's programs sent
# to postlogd before it is: postlogd reads one datagram after the other.
log_mark() {
  local mark="mark $$.$SECONDS.$RANDOM"
  postlog -t settle "$mark" || framework_failure "postlog failed"
  await grep -qF "]: $mark" $log || framework_failure "postlogd does not write $log"
}

# The queue IDs that the log has seen come in and not yet seen leave the
# queue ("removed"), one a line. An ID may come again for a new message.
unfinished() {
  awk '$5 ~ /^postfix\// && $6 ~ /^[0-9A-F]+:$/ {
      id = substr($6, 1, length($6) - 1)
      if ($7 == "removed") gone[id] = 1
      else { seen[id] = 1; delete gone[id] }
    }
    END { for (id in seen) if (!(id in gone)) print id }' $log | sort
}

# True when no message is on its way: none is being handed in, and every
# one the log has seen come in has left the queue or waits in the
# deferred queue. A listing of the queue alone cannot say so: "some
# messages may be missed" while it is made (postqueue(1)), one queue
# directory after the other, as the list's copy can be, picked up into
# the incoming queue while the posting whose command handed it in leaves
# the active one; the members' boxes are then still empty.
settled() {
  [ -z "$(find /var/spool/postfix/maildrop -type f)" ] || return 1
  if postqueue -j | grep -qv '"queue_name": "deferred"'; then
    return 1
  fi
  log_mark
  [ -z "$(comm -23 <(unfinished) <(find /var/spool/postfix/deferred -type f -printf '%f\n' | sort))" ]
}

# The queue ID under which the first message with the Message-ID entered
# the queue (cleanup logs it).
mta_arrival_id() { # MESSAGE_ID
  sed -nE "s/.* postfix\/cleanup\[[0-9]+\]: ([0-9A-F]+): message-id=<$(ere "$1")>\$/\1/p" $log | head -n 1
}
# The posting's.
posting_id() {
  log_has ' message-id=<minutes\.1@example\.org>$' ||
    framework_failure "the posting's queue ID is not in the log"
  mta_arrival_id minutes.1@example.org
}

post() {
  /usr/sbin/sendmail -oi -f poster@example.org list <"$posting" ||
    framework_failure "Postfix's sendmail refused the posting"
  await settled || fail "the queue did not settle: $(postqueue -p)"
}

# How often the message with queue ID has been tried.
tries() {
  grep -c " $1: to=.* status=" $log
}

# True when the message with queue ID has been tried more than N times.
tried_more() {
  [ "$(tries "$1")" -gt "$2" ]
}

# A queue run by hand, as the admin would after a fix: waits until the
# deferred message has been tried again, then for the queue to settle.
queue_run() {
  local id=$1 before
  before=$(tries "$id")
  postqueue -f
  await tried_more "$id" "$before" ||
    fail "the queue run did not try $id again: $(postqueue -p)"
  await settled || fail "the queue did not settle: $(postqueue -p)"
}

log_has() {
  await grep -qE -- "$1" $log
}

# --------------------------------------------- the hooks of scenarios.sh

maildir() { echo "$mail/$1"; } # BOX, as /etc/aliases names it
mta_members=(alice bob)
mta_bystanders=(request poster root)
mta_output_logged=no

mta_line() {
  aliases "\"|$1\"" "${more_aliases[@]}"
  [ -n "${postfix_started:-}" ] || start_postfix
  postfix_started=yes
}
mta_post() { post; }
mta_queue_run() { queue_run "$(posting_id)"; }
# Submitted by the command, as nobody.
mta_copy_logged() { echo ' postfix/pickup\[[0-9]+\]: [0-9A-F]+: uid=65534 from=<list-request>$'; }

mta_expect_sent() { # LINE
  log_has " to=<list@example.org>, orig_to=<list>, .* status=sent \\(delivered to command: $(ere "$1")\\)$" ||
    fail "no delivery to |$1 logged"
}

# local(8) passes no queue ID to the command.
mta_id_passed=no
# Postfix's line for a deferral names no command: its reason, the
# command's output, does.
mta_pipe_logged() { # ID deferred|sent LINE
  local pattern
  pattern=" $1: to=<$(ere "$xloop")>, orig_to=<list>, relay=local, .* "
  case $2 in
  deferred) pattern+="dsn=4\\.3\\.0, status=deferred \\(temporary failure\\. Command output: .*\\)\$" ;;
  sent) pattern+="status=sent \\(delivered to command: $(ere "$3")\\)\$" ;;
  *) framework_failure "mta_pipe_logged: unknown outcome $2" ;;
  esac
  log_has "$pattern" || fail "Postfix did not log the pipe's line for $1: $pattern"
  grep -E -- "$pattern" $log
}

# The posting is deferred with the command's output as the reason.
mta_expect_deferred() { # LINE DIAGNOSTIC
  local reason="temporary failure. Command output: $2" id
  id=$(posting_id)
  log_has " $id: to=<list@example.org>, orig_to=<list>, relay=local, .* dsn=4\\.3\\.0, status=deferred \\($(ere "$reason") \\)$" ||
    fail "Postfix did not defer the posting with quorvenal's line"
  # postqueue -j writes the reason's quotes as \".
  expect_deferred "${reason//\"/\\\"}"
}
mta_mend() { # LINE MENDED
  aliases "\"|$2\"" "${more_aliases[@]}"
  mended_line=$2
}

mta_expect_bounced() { # LINE killed | LINE failed DIAGNOSTIC
  local id
  id=$(posting_id)
  case $2 in
  killed)
    # /bin/sh reports the kill as status 137; the shell's own word for it
    # is the command's output.
    log_has " $id: to=<list@example.org>, orig_to=<list>, relay=local, .* status=bounced \(Command died with status 137: \"$(ere "$1")\"\. Command output: Killed \)$" ||
      fail "Postfix did not bounce the posting for status 137"
    expect_bounce poster "Command died with status 137"
    ;;
  failed)
    log_has " $id: to=<list@example.org>, orig_to=<list>, .* dsn=5\\.3\\.0, status=bounced \\(Command died with status 1: .* $(ere "Command output: $3") \\)$" ||
      fail "Postfix did not bounce the posting"
    expect_bounce poster '<list@example.org> (expanded from <list>): Command died with status 1:' \
      "Command output: $3" 'Subject: Minutes'
    ;;
  *) framework_failure "mta_expect_bounced: unknown reason $2" ;;
  esac
}

# Postfix sees the signal and keeps the posting.
mta_expect_kept() { # LINE
  log_has " $(posting_id): to=<list@example.org>, orig_to=<list>, relay=local, .* status=deferred \(Command died with signal 9: \"$(ere "$1")\"\)$" ||
    fail "Postfix did not defer the posting for the signal"
  [ "$(postqueue -j | grep -c .)" = 1 ] || fail "not the posting alone in the queue: $(postqueue -p)"
}

# carol is a member whose mail goes back to the list.
mta_add_looper() {
  redist="$redist, carol"
  more_aliases+=("carol: list")
}

# The list's copy carries the list's own Delivered-To:, which passes
# through quorvenal, so Postfix's local delivery stops the second pass
# itself before it reaches the list's command: a bounce to the list's
# envelope sender, list-request.
mta_expect_loop_stopped() { # LINE
  log_has ' to=<list@example.org>, orig_to=<list-redist>, relay=local, .* dsn=5\.4\.6, status=bounced \(mail forwarding loop for list@example.org\)$' ||
    fail "Postfix did not stop the loop"
  expect_bounce request '<list@example.org> (expanded from <list-redist>): mail forwarding loop for list@example.org' \
    'Status: 5.4.6' 'Subject: Minutes' 'X-Loop: list@example.org'
  [ "$(grep -c ' status=sent (delivered to command: ' $log)" = 1 ] ||
    fail "the list's command ran more than once: $(grep ' delivered to command: ' $log)"
}

mta_expect_queue_empty() {
  [ "$(postqueue -p)" = "Mail queue is empty" ] || fail "mail left in the queue: $(postqueue -p)"
}

# ------------------------------------------------------------ mailboxes

# Each member's copy: the lines of Postfix's delivery to list-redist and of
# its submission, then the header block EXPECTED (what quorvenal left of
# the posting), then BODY byte for byte.
expect_copies() { # EXPECTED BODY
  local box msg
  for box in "${mta_members[@]}"; do
    msg=$(the_mail "$box")
    sed -n '6,/^$/p' "$msg" >"$work/got-rest"
    sed '1,/^$/d' "$msg" >"$work/got-body"
    postfix_headers "$msg" list-request 65534 ||
      fail "$box: the top is not Postfix's own delivery headers: $(head -n 5 "$msg")"
    diff -u "$1" "$work/got-rest" || fail "$box: header block differs"
    cmp "$2" "$work/got-body" || fail "$box: body differs"
  done
}

# What Postfix's local delivery puts above the posting on the pipe and the
# filter keeps.
delivered_to_list=$'X-Original-To: list\nDelivered-To: list@example.org'

# The members' copy, as quorvenal wrote it. The filter passes on the
# "From " line that Postfix's local delivery puts at the head of the
# command's input, and Postfix's sendmail drops it (see the baseline case).
expect_clean_copies() {
  expected_clean_headers "" "$delivered_to_list" >"$work/expected-rest"
  expect_copies "$work/expected-rest" "$work/posting-body"
}

# The same under the README's line (expected_list_headers), of the
# posting or of the signed posting SIGNED ($posting): quorvenal's lines
# are on top of what it got, below the "From " line that Postfix's
# sendmail drops, so between the delivery lines of the copy and the
# X-Original-To: and Delivered-To: of the posting's delivery to the list.
expect_list_copies() { # [SIGNED]
  expected_list_headers "" "$delivered_to_list" "$@" >"$work/expected-rest"
  sed '1,/^$/d' "$posting" >"$work/expected-body"
  expect_copies "$work/expected-rest" "$work/expected-body"
}

# The mailer is already running when quorvenal fails: it takes what came
# through the pipe, nothing or the first part of the header block (the
# read fails before the posting's Subject:), for a message and sends it
# to the list.
expect_faulty_copies() { # FAULT
  local box msg
  echo "--- what the members got"
  cat "$(the_mail alice)"
  echo "---"
  for box in "${mta_members[@]}"; do
    msg=$(the_mail "$box")
    ! grep -q '^Subject: Minutes$' "$msg" || fail "$box: the posting's headers reached the list"
    ! grep -q '^end$' "$msg" || fail "$box: the posting's body reached the list"
    postfix_headers "$msg" list-request 65534 ||
      fail "$box: the top is not Postfix's own delivery headers: $(head -n 5 "$msg")"
    if [ "$1" = refused ]; then
      # Nothing at all: Postfix makes a message of its own headers alone.
      sed '1,/^$/d' "$msg" | cmp - /dev/null || fail "$box: the empty message has a body: $(cat "$msg")"
    fi
  done
}

# True when the first five lines of FILE are those that Postfix's
# delivery to list-redist puts above a message that SENDER submitted as
# user UID.
postfix_headers() {
  local file=$1 sender=$2 uid=$3
  printf '%s\n' "Return-Path: <$sender@example.org>" "X-Original-To: list-redist" \
    "Delivered-To: list-redist@example.org" "Received: by list.example.org (Postfix, from userid $uid)" |
    cmp -s - <(head -n 4 "$file") &&
    sed -n 5p "$file" | grep -qE $'^\tid [0-9A-F]+; [A-Z][a-z]{2}, +[0-9]+ [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} \\+0000 \\(UTC\\)$'
}

# The one message in BOX is a bounce of Postfix's naming each of "$@"; it
# is removed.
expect_bounce() {
  local box=$1 msg text
  shift
  msg=$(the_mail "$box")
  grep -q '^Subject: Undelivered Mail Returned to Sender$' "$msg" || fail "$box: no bounce: $(cat "$msg")"
  grep -q '^From: Mail Delivery System <MAILER-DAEMON@example.org>$' "$msg" || fail "$box: not Postfix's bounce"
  # The report's lines are folded; join them before looking.
  text=$(tr '\n' ' ' <"$msg" | tr -s ' ')
  for want; do
    case $text in *"$want"*) ;; *) fail "$box: the bounce does not say \"$want\": $(cat "$msg")" ;; esac
  done
  rm "$msg"
}

# The posting, alone in the queue, waits as deferred for the reason
# REASON; with a second word "within", for a reason that holds REASON.
expect_deferred() {
  local reason=$1 within=${2-} queue entry
  echo "--- mailq"
  mailq
  echo "---"
  queue=$(postqueue -j)
  [ "$(echo "$queue" | wc -l)" = 1 ] || fail "not the posting alone in the queue: $(postqueue -p)"
  entry='"queue_name": "deferred", .*"sender": "poster@example.org", "recipients": \[{"address": "list@example.org", "delay_reason": "'
  if [ "$within" = within ]; then
    entry="${entry}[^\"]*$(ere "$reason")[^\"]*\"}\]}$"
  else
    entry="$entry$(ere "$reason")\"}\]}$"
  fi
  echo "$queue" | grep -qE "^\{$entry" || fail "the posting is not deferred for \"$reason\": $(postqueue -p)"
}

# ----------------------------------------------------------------- cases

case_baseline() {
  # tee is cat with a copy of what the command got.
  mta_line "/usr/bin/tee $mail/input | $mailer"
  mta_post
  local input=$mail/input copy
  [ -s "$input" ] || fail "the command got nothing"
  # Postfix's local delivery hands the command a "From " line, then its
  # Return-Path:, X-Original-To:, Delivered-To: and the Received: of the
  # submission, then the posting without the Return-Path: it came with.
  head -n 1 "$input" | grep -qE '^From poster@example\.org  [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}$' ||
    fail "the command's input does not begin with a From line: $(head -n 1 "$input")"
  sed -n '2,4p' "$input" >"$work/got-top"
  printf '%s\n' 'Return-Path: <poster@example.org>' "$delivered_to_list" >"$work/expected-top"
  diff -u "$work/expected-top" "$work/got-top" || fail "the command's input has other delivery headers"
  sed -n '5p' "$input" | grep -qx 'Received: by list.example.org (Postfix, from userid 0)' ||
    fail "no Received: of the submission: $(sed -n 5p "$input")"
  tail -n +7 "$input" >"$work/got-posting"
  tail -n +2 "$posting" | cmp - "$work/got-posting" || fail "the posting reached the command changed"
  # The members' copy: the delivery headers of list-redist, then the
  # command's output as Postfix's sendmail takes it: without the "From "
  # line, and without the Return-Path: header, which Postfix removes from
  # every message submitted, as from the posting above; the rest byte for
  # byte (the 5000-byte line, the lone dot, the body's "From " line).
  for box in "${mta_members[@]}"; do
    copy=$(the_mail "$box")
    postfix_headers "$copy" list-request 65534 ||
      fail "$box: the top is not Postfix's own delivery headers: $(head -n 5 "$copy")"
    tail -n +6 "$copy" | cmp - <(tail -n +3 "$input") || fail "$box: the copy is not the command's output"
  done
  expect_done
}

case_environment() {
  # A script in quorvenal's place in the hand-off line, which records
  # what a command from /etc/aliases gets: who runs it (its parent, local
  # or a shell), its words, user, umask and environment.
  mkdir -p /usr/lib/quorvenal-test
  cat >/usr/lib/quorvenal-test/probe <<EOF
#!/bin/sh
{
  echo "parent=\$(cat /proc/\$PPID/comm)"
  for word; do echo "word=\$word"; done
  echo "user=\$(id -un) group=\$(id -gn) groups=\$(id -Gn)"
  echo "umask=\$(umask)"
  echo "cwd=\$(pwd)"
  echo "PATH=\$PATH"
  echo "HOME=\${HOME-unset}"
  echo "TMPDIR=\${TMPDIR-unset}"
  echo "filesize=\$(ulimit -f)"
  # Signal 13 is bit 12 of the mask of ignored signals.
  ignored=\$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/\$\$/status)
  if [ \$(( (0x\$ignored >> 12) & 1 )) = 1 ]; then echo SIGPIPE=ignored; else echo SIGPIPE=default; fi
} >$mail/probe
env | sort >$mail/environment
cat >/dev/null
EOF
  chmod 755 /usr/lib/quorvenal-test/probe
  mta_line "/usr/lib/quorvenal-test/probe -x $xloop -r -- $mailer"
  [ "$(stat -c %U /etc/aliases.db)" = root ] || framework_failure "newaliases did not make a root-owned database"
  mta_post
  [ -s $mail/probe ] || fail "the command did not run"
  echo "--- the command's environment"
  cat $mail/environment
  echo "---"
  # Postfix's local runs a line without shell characters itself, split
  # at white space; and as nobody, since root owns the alias database.
  # It leaves SIGPIPE ignored: in a pipe, a stage whose reader is gone
  # gets EPIPE instead of dying of the signal. No limit on file size
  # with Debian's mailbox_size_limit = 0 (local sets the limit to it).
  local mailer_words
  # shellcheck disable=SC2086 # a line a word, as Postfix splits them
  mailer_words=$(printf 'word=%s\n' $mailer)
  cat >"$work/expected-probe" <<EOF
parent=local
word=-x
word=$xloop
word=-r
word=--
$mailer_words
user=nobody group=nogroup groups=nogroup
umask=0077
cwd=/var/spool/postfix
PATH=/usr/bin:/bin
HOME=unset
TMPDIR=unset
filesize=unlimited
SIGPIPE=ignored
EOF
  diff -u "$work/expected-probe" $mail/probe || fail "the command's environment differs"
  mta_expect_queue_empty
}

# Postfix's PATH, /usr/bin:/bin, has no /usr/sbin.
case_nopath() { mailer_not_found; }

case_helpline() {
  local id
  mta_line "/usr/bin/quorvenal|/usr/sbin/sendmail -oi -q -f list-request list-redist"
  mta_post
  id=$(posting_id)
  # To Postfix's sendmail -q is a queue run, which takes no recipients:
  # it fails at once with EX_TEMPFAIL, which the shell reports, and the
  # posting is deferred, and again on each queue run. Had quorvenal not
  # written all before sendmail was gone, its "write() failed: Broken
  # pipe" is in the reason too (SIGPIPE is ignored, see environment).
  local reason="sendmail: fatal: flush queue mode requires no recipient"
  log_has " $id: to=<list@example.org>, orig_to=<list>, relay=local, .* dsn=4\\.3\\.0, status=deferred \\(temporary failure\\. Command output: .*$(ere "$reason")" ||
    fail "Postfix did not defer the posting"
  expect_deferred "$reason" within
  queue_run "$id"
  expect_deferred "$reason" within
  if [ "$(tries "$id")" != 2 ] || [ "$(grep -c " $id: to=.* status=deferred " $log)" != 2 ]; then
    fail "the queue run did not defer the posting again"
  fi
  expect_no_copies
  expect_no_mail "${mta_bystanders[@]}"
  # So it stays until maximal_queue_lifetime (5 days) is over; then the
  # poster gets it back with the last reason. postsuper -e ends its
  # lifetime now.
  [ "$(postconf -h maximal_queue_lifetime)" = 5d ] || fail "maximal_queue_lifetime is not 5d"
  postsuper -e "$id" 2>/dev/null
  postqueue -f
  log_has " $id: from=<poster@example\\.org>, status=force-expired, returned to sender$" ||
    fail "the expired posting was not returned"
  await settled || fail "the queue did not settle: $(postqueue -p)"
  expect_bounce poster "<list@example.org> (expanded from <list>): temporary failure. Command output:" \
    "$reason" 'Status: 4.3.0' 'Subject: Minutes'
  expect_no_copies
  expect_done
}

# quorvenal killed just before it would run the mailer (scenarios.sh). The
# hand-off line has no shell characters: Postfix runs it itself.
case_kill_direct() { kill_case "$handoff" kept expect_clean_copies; }
# The README's line, whose quotes make Postfix run it with /bin/sh.
case_kill_shell() { kill_case "$readme_line" bounced; }
# The same behind "exec": the shell gives its place to quorvenal.
case_kill_exec() { kill_case "$mta_readme_line" kept expect_list_copies; }

# ---------------------------------------------------------------- the soak

# Three members, and the line behind "exec ", which makes /bin/sh, run for
# the line's quotes, give its place to quorvenal: a kill is then Postfix's
# to see, which defers the posting.
soak_mta=postfix
soak_members=("$mail/alice" "$mail/bob" "$mail/carol")
soak_bounces=("$mail/poster")
soak_recommended_line=$mta_readme_line
soak_stream_line=${readme_line/ -- / | }
soak_prepare() { redist="$redist, $mail/carol/"; }
soak_recommend() { :; }
soak_set_line() {
  postfix stop >/dev/null 2>&1 || true
  aliases "\"|$1\""
  start_postfix
}
soak_post() {
  /usr/sbin/sendmail -oi -f poster@example.org list <"$1" || fail "Postfix's sendmail refused $1"
}
soak_settled() { settled; }
soak_deferrals() { grep -c ' orig_to=<list>, .* status=deferred ' $log || true; }
soak_queued() { postqueue -j | grep -c . || true; }
# A flush, then until the deferred ones have been tried again.
deliveries() { grep -c ' status=' $log || true; }
deliveries_since() { [ "$(deliveries)" -gt "$1" ]; }
soak_flush() {
  local before
  before=$(deliveries)
  postqueue -f
  await deliveries_since "$before" || fail "the flush tried nothing"
}

mta_main "$@"
