#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# The list's alias lines under a real Postfix 3.7, from Debian's package,
# set up as its maintainer scripts set up a "Local only" system: the
# posting is submitted with Postfix's sendmail, delivered through the
# list's alias line, and the list's copy through list-redist to two
# members' Maildirs. Each case runs in its own private namespaces
# (tests/mta/lib.sh) with its own Postfix, which ends with the namespace.
#
# Usage: postfix_test.sh fetch CACHE [FROM]
#        postfix_test.sh CASE CACHE QUORVENAL PRELOAD
# CASE is one of these, each the function case_CASE below ("." as "_"):
#   baseline       cat in quorvenal's place: what Postfix itself changes
#   environment    how Postfix runs the command: without a shell, as whom,
#                  with which PATH, umask, signals and file size limit
#   handoff        the recommended hand-off line
#   refused        the hand-off line with a refused allocation, then fixed
#   readerror      the hand-off line with a failing read, then fixed
#   nopath         the hand-off line naming sendmail without its directory
#   mistake.KIND   a line with a mistake quorvenal refuses, then mended:
#                  KIND no_dashdash (the mailer without "--" before it),
#                  value_left_out (-x --), help_in_handoff (-h before "--")
#   loop           a member forwards the list's copy back to the list
#   stream.FORM.FAULT
#                  FORM plain ("|quorvenal ... | sendmail ...") or pipefail
#                  (the same under bash -o pipefail), FAULT none, refused
#                  or readerror
#   helpline       the help screen's smail line, Postfix's sendmail in
#                  smail's place
# shellcheck source=../init.sh
source "$(dirname "${BASH_SOURCE[0]}")/../init.sh"
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mta_name=Postfix
mta_packages=(postfix)
mta_state=(/etc/postfix /var/lib/postfix /var/spool/postfix)
mta_variants=()
# A read fails once this many bytes have come in: inside the header
# block (Postfix's own lines and the posting's come to about 780 bytes),
# where the filter reads with read(2) and not yet with splice(2), and
# before the posting's Subject:.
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

# Shown on failure and success alike: what Postfix logged for the case.
show_logs() {
  echo "--- Postfix log ($log)"
  cat $log 2>/dev/null || true
  echo "---"
}

# The members, as list-redist lists them.
redist="$mail/alice/, $mail/bob/"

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

# The alias line of FORM (handoff, plain, pipefail) with FAULT (none,
# refused, readerror) put in through env, which execs without a shell.
list_line() {
  local form=$1 fault=$2 prefix=''
  [ "$fault" = none ] || prefix="$(fault_env "$fault") "
  case $form in
  handoff) echo "\"|$prefix$filter -- $mailer\"" ;;
  plain) echo "\"|$prefix$filter | $mailer\"" ;;
  pipefail) echo "\"|/bin/bash -o pipefail -c '$prefix$filter | $mailer'\"" ;;
  *) framework_failure "unknown form $form" ;;
  esac
}

# ------------------------------------------------------------- the queue

# True when no message is on its way: every one left is deferred.
settled() {
  ! postqueue -j | grep -qv '"queue_name": "deferred"'
}

# The queue ID under which the posting (its Message-ID) entered the queue.
posting_id() {
  log_has ' message-id=<minutes\.1@example\.org>$' ||
    framework_failure "the posting's queue ID is not in the log"
  sed -n 's/.* postfix\/cleanup\[[0-9]*\]: \([0-9A-F]*\): message-id=<minutes\.1@example\.org>$/\1/p' $log |
    head -n 1
}

post() {
  /usr/sbin/sendmail -oi -f poster@example.org list <"$posting" ||
    framework_failure "Postfix's sendmail refused the posting"
  await settled || fail "the queue did not settle: $(postqueue -p)"
}

# /etc/aliases with LINE for "list" and the EXTRA lines, a Postfix, and the
# posting sent to the list.
post_through() { # LINE [EXTRA...]
  aliases "$@"
  start_postfix
  post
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

# ------------------------------------------------------------ mailboxes

maildir() { echo "$mail/$1"; } # BOX, as /etc/aliases names it

# Each member's copy: the lines of Postfix's delivery to list-redist and of
# its submission, then the header block EXPECTED (what quorvenal left of
# the posting), then BODY byte for byte.
expect_copies() { # EXPECTED BODY
  local box msg
  for box in alice bob; do
    msg=$(the_mail $box)
    sed -n '6,/^$/p' "$msg" >"$work/got-rest"
    sed '1,/^$/d' "$msg" >"$work/got-body"
    postfix_headers "$msg" list-request 65534 ||
      fail "$box: the top is not Postfix's own delivery headers: $(head -n 5 "$msg")"
    diff -u "$1" "$work/got-rest" || fail "$box: header block differs"
    cmp "$2" "$work/got-body" || fail "$box: body differs"
  done
}

# The members' copy, as quorvenal wrote it. The filter passes on the
# "From " line that Postfix's local delivery puts at the head of the
# command's input, and Postfix's sendmail drops it (see the baseline case).
expect_clean_copies() {
  expected_clean_headers "X-Original-To: list" "Delivered-To: list@example.org" >"$work/expected-rest"
  expect_copies "$work/expected-rest" "$work/posting-body"
}

# The same under the README's line (expected_list_headers), of the
# posting or of the signed posting SIGNED ($posting): quorvenal's lines
# are on top of what it got, below the "From " line that Postfix's
# sendmail drops, so between the delivery lines of the copy and the
# X-Original-To: and Delivered-To: of the posting's delivery to the list.
expect_list_copies() { # [SIGNED]
  expected_list_headers "" $'X-Original-To: list\nDelivered-To: list@example.org' "$@" >"$work/expected-rest"
  sed '1,/^$/d' "$posting" >"$work/expected-body"
  expect_copies "$work/expected-rest" "$work/expected-body"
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

# The one message in BOX is a bounce of Postfix's naming each of "$@".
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

expect_queue_empty() {
  [ "$(postqueue -p)" = "Mail queue is empty" ] || fail "mail left in the queue: $(postqueue -p)"
}

# ----------------------------------------------------------------- cases

case_baseline() {
  # tee is cat with a copy of what the command got.
  post_through "\"|/usr/bin/tee $mail/input | $mailer\""
  local input=$mail/input copy
  [ -s "$input" ] || fail "the command got nothing"
  # Postfix's local delivery hands the command a "From " line, then its
  # Return-Path:, X-Original-To:, Delivered-To: and the Received: of the
  # submission, then the posting without the Return-Path: it came with.
  head -n 1 "$input" | grep -qE '^From poster@example\.org  [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}$' ||
    fail "the command's input does not begin with a From line: $(head -n 1 "$input")"
  sed -n '2,4p' "$input" >"$work/got-top"
  printf '%s\n' 'Return-Path: <poster@example.org>' 'X-Original-To: list' \
    'Delivered-To: list@example.org' >"$work/expected-top"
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
  for box in alice bob; do
    copy=$(the_mail $box)
    postfix_headers "$copy" list-request 65534 ||
      fail "$box: the top is not Postfix's own delivery headers: $(head -n 5 "$copy")"
    tail -n +6 "$copy" | cmp - <(tail -n +3 "$input") || fail "$box: the copy is not the command's output"
  done
  expect_no_mail request poster root
  expect_queue_empty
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
  aliases "\"|/usr/lib/quorvenal-test/probe -x $xloop -r -- $mailer\""
  [ "$(stat -c %U /etc/aliases.db)" = root ] || framework_failure "newaliases did not make a root-owned database"
  start_postfix
  post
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
  expect_queue_empty
}

case_handoff() {
  post_through "$(list_line handoff none)"
  expect_clean_copies
  log_has " status=sent \\(delivered to command: $(ere "$filter -- $mailer")\\)$" ||
    fail "no delivery to the hand-off line logged"
  # The copy was submitted by the command, as nobody.
  log_has ' postfix/pickup\[[0-9]+\]: [0-9A-F]+: uid=65534 from=<list-request>$' ||
    fail "the list's copy was not submitted as nobody"
  expect_no_mail request poster root
  expect_queue_empty
  expect_tmp_empty
}

case_readme() {
  # The README's line, word for word. Its quotes and "<" make Postfix run
  # it through /bin/sh, which takes 'List-Id: <list.example.org>' for one
  # word.
  expect_readme_line
  post_through "\"|$readme_line\""
  expect_list_copies
  log_has " status=sent \\(delivered to command: $(ere "$readme_line")\\)$" ||
    fail "no delivery to the README's line logged"
  expect_no_mail request poster root
  expect_queue_empty
  expect_tmp_empty
}

case_dkim() {
  # The posting signed as Gmail signs: under the README's line each
  # member's copy, as Postfix wrote it, is that posting under the list's
  # lines and Postfix's, with the signed Sender and Reply-To, and its
  # signature holds; under the same line less -k the copy lacks them and
  # the signature fails. post reads $posting.
  expect_readme_line
  sign_posting
  local posting=$signed_posting
  post_through "\"|$readme_line\""
  expect_list_copies "$signed_posting"
  expect_signed_copies pass alice bob
  aliases "\"|$unkept_line\""
  post
  expect_signed_copies headers alice bob
  expect_no_mail request poster root
  expect_queue_empty
}

# FAULT makes quorvenal fail before the mailer starts: the posting is
# deferred with quorvenal's line and the list gets nothing; once the
# alias is fixed, a queue run delivers one clean copy.
fault_then_fixed() {
  local fault=$1 diagnostic id
  diagnostic=$(fault_diagnostic "$fault")
  post_through "$(list_line handoff "$fault")"
  id=$(posting_id)
  log_has " $id: to=<list@example.org>, orig_to=<list>, relay=local, .* dsn=4\\.3\\.0, status=deferred \\($(ere "temporary failure. Command output: $diagnostic") \\)$" ||
    fail "Postfix did not defer the posting with quorvenal's line"
  expect_deferred "temporary failure. Command output: $diagnostic"
  expect_no_mail alice bob request poster root
  expect_tmp_empty

  aliases "$(list_line handoff none)"
  queue_run "$id"
  log_has " $id: to=<list@example.org>, orig_to=<list>, .* status=sent \\(delivered to command: $(ere "$filter -- $mailer")\\)$" ||
    fail "the queue run did not deliver the posting through the fixed line"
  expect_clean_copies
  expect_no_mail request poster root
  expect_queue_empty
  expect_tmp_empty
}

case_refused() { fault_then_fixed refused; }
case_readerror() { fault_then_fixed readerror; }

# An alias line with a mistake that would lose the posting, which Postfix
# runs without a shell: quorvenal reads nothing and exits 75, the posting
# is deferred with quorvenal's line, and once the line is mended a queue
# run delivers one clean copy.
mistake_then_mended() { # LINE DIAGNOSTIC (after "/usr/bin/quorvenal: ")
  local line=$1 reason id
  reason="temporary failure. Command output: /usr/bin/quorvenal: $2"
  post_through "\"|$line\""
  id=$(posting_id)
  log_has " $id: to=<list@example.org>, orig_to=<list>, relay=local, .* dsn=4\\.3\\.0, status=deferred \\($(ere "$reason") \\)$" ||
    fail "Postfix did not defer the posting with quorvenal's line"
  # postqueue -j writes the reason's quotes as \".
  expect_deferred "${reason//\"/\\\"}"
  expect_no_mail alice bob request poster root
  expect_tmp_empty

  aliases "$(list_line handoff none)"
  queue_run "$id"
  log_has " $id: to=<list@example.org>, orig_to=<list>, .* status=sent \\(delivered to command: $(ere "$filter -- $mailer")\\)$" ||
    fail "the queue run did not deliver the posting through the mended line"
  expect_clean_copies
  expect_no_mail request poster root
  expect_queue_empty
  expect_tmp_empty
}

line_form="quorvenal [option ...] -- mailer [argument ...]"
# The mailer's words without the "--" before them.
case_mistake_no_dashdash() {
  mistake_then_mended "$filter $mailer" \
    "the word \"${mailer%% *}\" is a command, which quorvenal never runs without \"--\", so the message would be lost; put the mailer after \"--\": $line_form"
}
# The value of -x left out, so that "--" is taken for it.
case_mistake_value_left_out() {
  mistake_then_mended "/usr/bin/quorvenal -r -x -- $mailer" \
    "\"-x\" is followed by \"--\", so the value of -x was left out; write -x value -- mailer ..."
}
# -h in a hand-off line would hand Postfix the help screen for the posting.
case_mistake_help_in_handoff() {
  mistake_then_mended "/usr/bin/quorvenal -h -x $xloop -r -- $mailer" \
    "the word \"-h\" before \"--\" would hand the transport agent the help screen instead of the posting; take it out of the line"
}

case_nopath() {
  local id
  # Postfix's PATH, /usr/bin:/bin, has no /usr/sbin: the mailer is not
  # found, and the posting waits.
  post_through "\"|$filter -- ${mailer#/usr/sbin/}\""
  id=$(posting_id)
  local reason="temporary failure. Command output: /usr/bin/quorvenal: cannot run the mailer sendmail: No such file or directory"
  log_has " $id: to=<list@example.org>, orig_to=<list>, relay=local, .* dsn=4\\.3\\.0, status=deferred \\($(ere "$reason") \\)$" ||
    fail "Postfix did not defer the posting with quorvenal's line"
  expect_deferred "$reason"
  expect_no_mail alice bob request poster root
  expect_tmp_empty
}

case_loop() {
  # carol is a member whose mail goes back to the list.
  redist="$redist, carol"
  post_through "$(list_line handoff none)" "carol: list"
  expect_clean_copies
  # The list's copy carries the list's own Delivered-To:, which passes
  # through quorvenal, so Postfix's local delivery stops the second pass
  # itself before it reaches the list's command: a bounce to the list's
  # envelope sender, list-request.
  log_has ' to=<list@example.org>, orig_to=<list-redist>, relay=local, .* dsn=5\.4\.6, status=bounced \(mail forwarding loop for list@example.org\)$' ||
    fail "Postfix did not stop the loop"
  expect_bounce request '<list@example.org> (expanded from <list-redist>): mail forwarding loop for list@example.org' \
    'Status: 5.4.6' 'Subject: Minutes' 'X-Loop: list@example.org'
  [ "$(grep -c ' status=sent (delivered to command: ' $log)" = 1 ] ||
    fail "the list's command ran more than once: $(grep ' delivered to command: ' $log)"
  expect_no_mail poster root
  expect_queue_empty
  expect_tmp_empty
}

# The stream form FORM (plain, pipefail) with FAULT (none, refused,
# readerror).
stream_case() {
  local form=$1 fault=$2 diagnostic='' box msg
  post_through "$(list_line "$form" "$fault")"
  [ "$fault" = none ] || diagnostic=$(fault_diagnostic "$fault")
  case $form/$fault in
  */none)
    expect_clean_copies
    expect_no_mail request poster root
    ;;
  *)
    # The mailer is already running when quorvenal fails: it takes what
    # came through the pipe, nothing or the first part of the header
    # block, for a message and sends it to the list.
    echo "--- what the members got"
    cat "$(the_mail alice)"
    echo "---"
    for box in alice bob; do
      msg=$(the_mail $box)
      ! grep -q '^Subject: Minutes$' "$msg" || fail "$box: the posting's headers reached the list"
      ! grep -q '^end$' "$msg" || fail "$box: the posting's body reached the list"
    done
    if [ "$fault" = refused ]; then
      # Nothing at all: Postfix makes a message of its own headers alone.
      msg=$(the_mail alice)
      sed '1,/^$/d' "$msg" | cmp - /dev/null || fail "the empty message has a body: $(cat "$msg")"
    fi
    if [ "$form" = plain ]; then
      # The shell reports the mailer's status: a delivery, the posting lost.
      log_has " to=<list@example.org>, orig_to=<list>, .* status=sent \\(delivered to command: " ||
        fail "the failure was not a delivery"
      expect_no_mail request poster root
    else
      # bash -o pipefail reports quorvenal's status 1: a bounce.
      log_has " to=<list@example.org>, orig_to=<list>, .* dsn=5\\.3\\.0, status=bounced \\(Command died with status 1: .* $(ere "Command output: $diagnostic") \\)$" ||
        fail "Postfix did not bounce the posting"
      expect_bounce poster '<list@example.org> (expanded from <list>): Command died with status 1:' \
        "Command output: $diagnostic" 'Subject: Minutes'
      expect_no_mail request root
    fi
    ;;
  esac
  expect_queue_empty
}

case_stream_plain_none() { stream_case plain none; }
case_stream_plain_refused() { stream_case plain refused; }
case_stream_plain_readerror() { stream_case plain readerror; }
case_stream_pipefail_none() { stream_case pipefail none; }
case_stream_pipefail_refused() { stream_case pipefail refused; }
case_stream_pipefail_readerror() { stream_case pipefail readerror; }

case_helpline() {
  local id
  post_through "\"|/usr/bin/quorvenal|/usr/sbin/sendmail -oi -q -f list-request list-redist\""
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
  expect_no_mail alice bob request poster root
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
  expect_no_mail alice bob request root
  expect_queue_empty
}

# quorvenal killed just before it would run the mailer, under LINE.
# VERDICT "deferred": Postfix sees the signal and keeps the posting, which
# a queue run delivers once quorvenal is no longer killed, the copies as
# EXPECT (expect_clean_copies, expect_list_copies) has them; "bounced":
# /bin/sh reports the kill as status 137, and the posting bounces.
kill_case() { # LINE VERDICT [EXPECT]
  local line=$1 id
  kill_quorvenal on
  post_through "\"|$line\""
  id=$(posting_id)
  if [ "$2" = bounced ]; then
    # The shell's own word for it is the command's output.
    log_has " $id: to=<list@example.org>, orig_to=<list>, relay=local, .* status=bounced \(Command died with status 137: \"$(ere "$line")\"\. Command output: Killed \)$" ||
      fail "Postfix did not bounce the posting for status 137"
    expect_bounce poster "Command died with status 137"
    expect_no_mail alice bob
  else
    log_has " $id: to=<list@example.org>, orig_to=<list>, relay=local, .* status=deferred \(Command died with signal 9: \"$(ere "$line")\"\)$" ||
      fail "Postfix did not defer the posting for the signal"
    [ "$(postqueue -j | grep -c .)" = 1 ] || fail "not the posting alone in the queue: $(postqueue -p)"
    expect_no_mail alice bob poster
    kill_quorvenal off
    queue_run "$id"
    "$3"
    expect_no_mail request poster root
  fi
  expect_queue_empty
  expect_tmp_empty
}
# The hand-off line has no shell characters: Postfix runs it itself.
case_kill_direct() { kill_case "$handoff" deferred expect_clean_copies; }
# The README's line, whose quotes make Postfix run it with /bin/sh.
case_kill_shell() { kill_case "$readme_line" bounced; }
# The same behind "exec": the shell gives its place to quorvenal.
case_kill_exec() { kill_case "exec $readme_line" deferred expect_list_copies; }

# ---------------------------------------------------------------- the soak

# Three members, and the line behind "exec ", which makes /bin/sh, run for
# the line's quotes, give its place to quorvenal: a kill is then Postfix's
# to see, which defers the posting.
soak_mta=postfix
soak_members=("$mail/alice" "$mail/bob" "$mail/carol")
soak_bounces=("$mail/poster")
soak_recommended_line="exec $readme_line"
soak_stream_line=${readme_line/ -- / | }
soak_prepare() { redist="$mail/alice/, $mail/bob/, $mail/carol/"; }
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
