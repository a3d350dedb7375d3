#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# The list's alias line under a real Exim 4, from Debian 12's packages and
# set up the way their maintainer scripts and a list admin leave it: a
# posting goes through the alias "list" to the members member1 and member2,
# whose mailboxes are Maildirs (so that body lines beginning with "From "
# arrive unquoted). Nothing on this machine changes: Exim runs in private
# namespaces (tests/mta/namespaces.sh) with a private /tmp and /home.
#
# Usage: exim_test.sh fetch CACHE [FROM]
#        exim_test.sh VARIANT.CASE CACHE QUORVENAL PRELOAD
#   VARIANT  address_pipe  Debian's own address_pipe transport: Exim splits
#                          the command line itself and runs no shell; the
#                          pipe runs as Debian-exim (no SYSTEM_ALIASES_USER)
#            use_shell     a transport like it with use_shell and log_output,
#                          in a split configuration; the pipe runs as the
#                          system user "list" (SYSTEM_ALIASES_USER)
#   CASE     one of the case_* functions below or of scenarios.sh, a "."
#            for each "_" after the first: plain.none is case_plain_none
# shellcheck source=../init.sh
source "$(dirname "${BASH_SOURCE[0]}")/../init.sh"
# shellcheck source=case.sh
source "$(dirname "${BASH_SOURCE[0]}")/case.sh"

mta_name=Exim
mta_packages=(exim4-daemon-light exim4-base exim4-config)
mta_state=(/etc/exim4 /var/lib/exim4 /var/log/exim4 /var/spool/exim4)
mta_variants=(address_pipe use_shell)
# The README's line for Exim, which address_pipe runs without a shell, as
# Debian's Exim does; use_shell runs the same line through /bin/sh.
mta_readme_line=$readme_line
# The body comes through splice(2) from Exim's pipe: the read fails in the
# header block, after the posting's Subject: and before its Message-ID:
# (after it, where it comes first: case_maillog_readerror).
read_budget=520
log=/var/log/exim4/mainlog

# --- Set-up inside the namespaces -------------------------------------------

set_up() {
  case $variant in
  address_pipe) transport=address_pipe pipe_user=Debian-exim mta_output_logged=no ;;
  use_shell) transport=address_pipe_shell pipe_user=list mta_output_logged=yes ;;
  *) framework_failure "unknown variant $variant" ;;
  esac
  hostname mail.example.org
  echo '127.0.1.1 mail.example.org mail' >>/etc/hosts

  # What exim4-config's and exim4-base's maintainer scripts do.
  adduser --system --group --quiet --home /var/spool/exim4 \
    --no-create-home --disabled-login --force-badname Debian-exim
  install -d -oDebian-exim -gadm -m2750 /var/log/exim4
  install -d -oDebian-exim -gDebian-exim -m750 /run/exim4 /var/spool/exim4 \
    /var/spool/exim4/db /var/spool/exim4/input /var/spool/exim4/msglog
  echo example.org >/etc/mailname
  # "local delivery only; not on a network", on loopback, into ~/Maildir.
  cat >/etc/exim4/update-exim4.conf.conf <<EOF
dc_eximconfig_configtype='local'
dc_other_hostnames='example.org'
dc_local_interfaces='127.0.0.1 ; ::1'
dc_readhost=''
dc_relay_domains=''
dc_minimaldns='false'
dc_relay_nets=''
dc_smarthost=''
CFILEMODE='644'
dc_use_split_config='$([ "$variant" = use_shell ] && echo true || echo false)'
dc_hide_mailname=''
dc_mailname_in_oh='true'
dc_localdelivery='maildir_home'
EOF
  # queue_only: the list's copy, handed to sendmail by the pipe, waits for
  # the queue run that the test starts instead of a background delivery
  # racing the checks (without it Exim delivers that copy at once).
  case $variant in
  address_pipe)
    cat >/etc/exim4/exim4.conf.localmacros <<EOF
SYSTEM_ALIASES_PIPE_TRANSPORT = address_pipe
queue_only = true
EOF
    ;;
  use_shell)
    cat >/etc/exim4/conf.d/main/000_localmacros <<EOF
SYSTEM_ALIASES_PIPE_TRANSPORT = address_pipe_shell
SYSTEM_ALIASES_USER = list
queue_only = true
EOF
    cat >/etc/exim4/conf.d/transport/35_local_address_pipe_shell <<EOF
address_pipe_shell:
  debug_print = "T: address_pipe_shell for \$local_part@\$domain"
  driver = pipe
  use_shell
  return_fail_output
  log_output
EOF
    ;;
  esac
  local user
  for user in poster member1 member2; do
    useradd --create-home "$user"
  done
  # As exim4-config writes it, with the postmaster's mail to the poster.
  cat >/etc/aliases <<EOF
mailer-daemon: postmaster
postmaster: root
root: poster
list-redist: member1, member2
list-request: poster
EOF
  update-exim4.conf || framework_failure "update-exim4.conf failed"
  # What makes -f work for the pipe's user "list" (address_pipe's
  # Debian-exim is trusted as Exim's own user).
  if [ "$variant" = use_shell ]; then
    if exim4 -bP trusted_users | grep -qw list; then
      framework_failure "list is a trusted user here"
    fi
    [ "$(exim4 -bP untrusted_set_sender)" = "untrusted_set_sender = *" ] ||
      framework_failure "Debian's untrusted_set_sender = * is not in force"
  fi
}

# Exim's logs are shown whatever the outcome, and the mail log, where
# quorvenal's lines go (Exim writes its own files, not to syslog); a panic
# fails the case too.
show_logs() {
  echo "--- Exim's main log"
  cat "$log" 2>/dev/null || true
  echo "--- the mail log (syslog)"
  cat "$mail_log" 2>/dev/null || true
  if [ -s /var/log/exim4/paniclog ]; then
    echo "--- Exim's panic log"
    cat /var/log/exim4/paniclog
    return 1
  fi
}

# --- Helpers and the hooks of scenarios.sh ------------------------------------

maildir() { echo "/home/$1/Maildir"; }
mta_members=(member1 member2)
# The poster is the postmaster too.
mta_bystanders=(poster)

set_alias() { # NAME LINE: the alias NAME now reads LINE (Exim reads the file itself)
  sed -i "/^$1:/d" /etc/aliases
  printf '%s: "%s"\n' "$1" "$2" >>/etc/aliases
}
mta_line() { set_alias list "|$1"; }

post() { # the poster, an ordinary user, sends the posting to the list
  runuser -u poster -- /usr/sbin/sendmail -odi -oi "$xloop" <"$posting" ||
    fail "Exim did not take the posting"
}

queued() { exim4 -bpc; }

# What queue runs did: messages taken in, delivered and failed.
deliveries() { grep -cE ' (<=|=>|->|\*\*) ' "$log" || true; }

# Plain queue runs until one does nothing: the posting is delivered as it
# comes in (-odi), the list's copy and any bounce wait in the queue
# (queue_only) for a run, and each run is over when exim4 returns. A
# posting deferred or frozen stays.
settle() {
  local run before
  for run in $(seq 1 10); do
    before=$(deliveries)
    exim4 -q || fail "queue run failed"
    [ "$(deliveries)" != "$before" ] || return 0
  done
  fail "queue runs go on delivering: $(exim4 -bp)"
}
mta_post() {
  post
  settle
}
# A plain queue run, or, for a frozen posting, the forced one the manual
# page gives.
mta_queue_run() {
  if exim4 -bp | grep -q ' \*\*\* frozen \*\*\*$'; then
    exim4 -qff || fail "queue run failed"
  else
    exim4 -q || fail "queue run failed"
  fi
  settle
}
mta_expect_queue_empty() { [ "$(queued)" = 0 ] || fail "messages left in the queue: $(exim4 -bp)"; }

logged() { grep -qF -- "$1" "$log"; }

mta_expect_sent() { # LINE
  logged "=> |$1 <$xloop> R=system_aliases T=$transport" || fail "no delivery to |$1 logged"
}

id_of() { # PATTERN: the message id of the one reception logged as PATTERN
  local ids
  ids=$(grep -F -- "$1" "$log" | awk '{ print $3 }' || true)
  [ "$(printf '%s\n' "$ids" | grep -c .)" = 1 ] || fail "not one reception \"$1\" in the log"
  echo "$ids"
}

# Exim's dates in the header block become DATE: the rest is compared exactly.
normalise() {
  sed -E '1,/^$/{
    s/^(Delivery-date: ).*/\1DATE/
    s/^\t[A-Z][a-z]{2}, [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} [-+][0-9]{4}$/\tDATE/
  }' "$1"
}

# What Exim puts above the message that the pipe handed to sendmail: the
# delivery's own headers, and the Received: of the local submission, by the
# user the pipe ran as.
mta_headers() { # ID
  cat <<EOF
Return-path: <list-request@example.org>
Envelope-to: list-redist@example.org
Delivery-date: DATE
Received: from $pipe_user by mail.example.org with local (Exim 4.96)
	(envelope-from <list-request@example.org>)
	id $1
	for list-redist@example.org;
	DATE
EOF
}

# The posting's body, and the empty line that the pipe transport appends
# (its message_suffix): Exim's own, shown by the baseline cases.
body_as_delivered() {
  sed '1,/^$/d' "$posting"
  echo
}

reinjected() { # the log's pattern of the list's copy handed to sendmail
  echo "<= list-request@example.org U=$pipe_user P=local "
}
mta_copy_logged() { ere "$(reinjected)"; }

# Exim's line for a deferred pipe, which names the command's first word
# (with use_shell, the shell).
deferred() { # FIRST_WORD
  local command=$1
  [ "$variant" = address_pipe ] || command=/bin/sh
  echo "T=$transport defer (0): Child process of $transport transport returned 75 (could mean temporary error) from command: $command"
}

# quorvenal's line reaches the log only through log_output (use_shell).
expect_output_logged() { # TEXT
  if [ "$mta_output_logged" = yes ]; then
    logged "$1" || fail "quorvenal's message is not in the log"
  else
    ! logged "$1" || fail "quorvenal's message is in the log"
  fi
}

# The pipe gets Exim's queue ID in MESSAGE_ID.
mta_id_passed=yes
# Exim's line for a message coming in gives its Message-ID as id=.
mta_arrival_id() { # MESSAGE_ID
  awk -v id="id=$1" '$4 == "<=" && index($0 " ", " " id " ") { print $3; exit }' "$log"
}
mta_pipe_logged() { # ID deferred|sent LINE
  local want
  case $2 in
  deferred) want="$1 == |$3 <$xloop> R=system_aliases $(deferred "${3%% *}")" ;;
  sent) want="$1 => |$3 <$xloop> R=system_aliases T=$transport" ;;
  *) framework_failure "mta_pipe_logged: unknown outcome $2" ;;
  esac
  grep -F -- "$want" "$log" || fail "Exim did not log \"$want\""
}

# The posting stays in the queue; a plain queue run waits for the retry
# time of the same line.
mta_expect_deferred() { # LINE DIAGNOSTIC
  logged "$(deferred "${1%% *}")" || fail "Exim did not defer the pipe"
  [ "$(queued)" = 1 ] || fail "the posting is not kept in the queue"
  expect_output_logged "$2"
  exim4 -q
  logged "T=$transport defer (-53): Retry time not yet reached" || fail "the plain queue run retried"
  [ "$(queued)" = 1 ] || fail "the posting is not kept in the queue"
}
# The mended line is a new pipe address, which the next plain queue run
# delivers at once.
mta_mend() { # LINE MENDED
  mta_line "$2"
  mended_line=$2
}

expect_bounce() { # TEXT...: the poster got one bounce, holding each TEXT; it is removed
  local bounce text
  bounce=$(the_mail poster)
  grep -qx 'Subject: Mail delivery failed: returning message to sender' "$bounce" ||
    fail "the poster's message is no bounce"
  for text; do
    grep -qF -- "$text" "$bounce" || fail "the bounce lacks \"$text\": $(cat "$bounce")"
  done
  rm "$bounce"
}

# To Debian's Exim a pipe killed by a signal is a hard failure.
mta_expect_bounced() { # LINE killed | LINE failed DIAGNOSTIC
  case $2 in
  killed)
    logged "** |$1 <$xloop> R=system_aliases T=$transport: Child process of $transport transport (running command \"$1\") was terminated by signal 9 (Killed)" ||
      fail "Exim did not fail the killed pipe"
    expect_bounce "pipe to |$1" "This is a permanent error"
    ;;
  failed)
    logged "** |$1 <$xloop> R=system_aliases T=$transport: Child process of $transport transport returned 1 from command: /bin/" ||
      fail "Exim did not fail the pipe"
    expect_bounce "pipe to |$1" "$3"
    ;;
  *) framework_failure "mta_expect_bounced: unknown reason $2" ;;
  esac
}

# With freeze_signal the killed posting is frozen, the postmaster told.
mta_expect_kept() { # LINE
  [ "$(queued)" = 1 ] || fail "the posting is not kept in the queue"
  exim4 -bp | grep -q ' \*\*\* frozen \*\*\*$' || fail "the posting is not frozen: $(exim4 -bp)"
  grep -qx 'Subject: Message frozen' "$(the_mail poster)" || fail "the postmaster was not told"
  rm "$(the_mail poster)"
}

# The line "list" reads to loop back through the member "forwarder".
mta_add_looper() {
  sed -i 's/^list-redist: .*/&, forwarder/' /etc/aliases
  echo "forwarder: $xloop" >>/etc/aliases
}

# quorvenal removes the Received: lines, so Exim's hop count never trips:
# the second pass reaches quorvenal, which finds its own X-Loop and drops
# it.
mta_expect_loop_stopped() { # LINE
  logged "=> |$1 ($xloop) <list-redist@example.org> R=system_aliases T=$transport" ||
    fail "the second pass did not reach quorvenal"
  expect_output_logged "/usr/bin/quorvenal: message dropped as a mail loop: it already carries \"X-Loop: $xloop\""
}

expect_copies() { # EXPECTED: each member got exactly one copy, EXPECTED
  local member copy
  for member in "${mta_members[@]}"; do
    copy=$(the_mail "$member")
    normalise "$copy" >"$work/got"
    diff -u "$1" "$work/got" >&2 || fail "$member's copy differs"
  done
}

# Each member got one copy of what quorvenal wrote, under Exim's headers.
# The one submission by the user the pipe ran as is that copy's: its -f
# took effect (Return-path:), whether that user is trusted or not.
expect_clean_copies() {
  local id
  id=$(id_of "$(reinjected)")
  { expected_clean_headers "$(mta_headers "$id")" "" && body_as_delivered; } >"$work/expected"
  expect_copies "$work/expected"
}

# The same under the README's line (expected_list_headers), of the
# posting or of the signed posting SIGNED.
expect_list_copies() { # [SIGNED]
  local id
  id=$(id_of "$(reinjected)")
  { expected_list_headers "$(mta_headers "$id")" "" "$@" && body_as_delivered; } >"$work/expected"
  expect_copies "$work/expected"
}

# A copy the mailer took from a failed quorvenal: nothing of the posting.
expect_empty_copies() {
  local member copy
  for member in "${mta_members[@]}"; do
    copy=$(the_mail "$member")
    [ -z "$(sed '1,/^$/d' "$copy")" ] || fail "$member's copy has a body"
    ! grep -q '^Subject:' "$copy" || fail "$member's copy has the posting's headers"
    grep -q '^From: .*list-request@example.org' "$copy" || fail "$member's copy is not the mailer's own"
  done
}

# A copy cut where quorvenal's read failed, in the header block (see
# read_budget): the posting's first headers, none of its later ones and
# nothing of its body. (The cut line, when quorvenal passes its start on,
# is no header to sendmail: it begins the copy's body.)
expect_truncated_copies() {
  local member copy
  for member in "${mta_members[@]}"; do
    copy=$(the_mail "$member")
    grep -qx 'Subject: Minutes' "$copy" || fail "$member's copy lacks the posting's first headers"
    ! grep -q -e '^Message-ID: <minutes.1@example.org>' -e '^Body lines' "$copy" ||
      fail "$member's copy is not cut: $(cat "$copy")"
  done
}

expect_faulty_copies() { # FAULT: what the mailer sent on from quorvenal failing so
  if [ "$1" = refused ]; then expect_empty_copies; else expect_truncated_copies; fi
}

# What the manual page recommends: a pipe killed by a signal is frozen
# instead of failed, and the posting stays in the queue.
freeze_signal() {
  sed -i '/^address_pipe:$/,/^$/ s/^  return_fail_output$/&\n  freeze_signal/' /etc/exim4/exim4.conf.template
  grep -qx '  freeze_signal' /etc/exim4/exim4.conf.template || framework_failure "no freeze_signal set"
  update-exim4.conf || framework_failure "update-exim4.conf failed"
}

# --- Exim's own cases -------------------------------------------------------

case_baseline() {
  # /usr/bin/env in quorvenal's place hands the message on untouched,
  # the way the hand-off does: what reaches the members beyond that is
  # Exim's own doing.
  mta_line "/usr/bin/env $mailer"
  mta_post
  local first again
  first=$(id_of "<= poster@example.org U=poster P=local ")
  again=$(id_of "$(reinjected)")
  {
    mta_headers "$again"
    # The posting's own Return-Path: is gone on reception (Exim's
    # return_path_remove); the pipe's "From " line is taken off by
    # sendmail; the 5000-byte line and the lone dot (-oi) pass.
    cat <<EOF
Received: from poster by mail.example.org with local (Exim 4.96)
	(envelope-from <poster@example.org>)
	id $first
	for list@example.org;
	DATE
EOF
    sed -n '/^Return-Path:/d; 1,/^$/p' "$posting"
    body_as_delivered
  } >"$work/expected"
  expect_copies "$work/expected"
  expect_done
}

case_no_oi() {
  # Without -oi, sendmail takes the posting's lone "." for its end.
  mta_line "${handoff/ -oi/}"
  mta_post
  local copy
  copy=$(the_mail member1)
  grep -qx 'Precedence: junk' "$copy" || fail "the body does not reach the lone dot"
  ! grep -q '^From the minutes' "$copy" || fail "the body went past the lone dot"
  expect_done
}

case_stream_loop() {
  # The stream form has no loop check: every queue run sends the list
  # another copy, and Exim's hop count never trips since quorvenal
  # removes the Received: lines it counts.
  mta_line "$stream"
  mta_add_looper
  post
  local run
  for run in 1 2 3 4; do
    exim4 -qf
    [ "$(mails member1 | wc -l)" = "$run" ] || fail "after $run queue runs member1 has $(mails member1 | wc -l) copies"
    [ "$(queued)" = 1 ] || fail "the loop ended after $run queue runs"
  done
}

# Without a shell quorvenal sees "|" among its words: it reads nothing and
# Exim keeps the posting, which the mended line then delivers.
case_guard() { mistake_then_mended stream; }

# quorvenal killed just before it would run the mailer: the posting
# bounces; with freeze_signal it is frozen, and the forced queue run
# delivers it once quorvenal is no longer killed.
case_kill() { kill_case "$handoff" bounced; }
case_kill_freeze() {
  freeze_signal
  kill_case "$handoff" kept expect_clean_copies
}

case_helpline() {
  # The help screen's smail line with Exim's sendmail in smail's place.
  local line="/usr/bin/quorvenal|/usr/sbin/sendmail -oi -q -f list-request list-redist"
  mta_line "$line"
  mta_post
  expect_no_copies
  if [ "$variant" = use_shell ]; then
    # sh runs it; Exim's sendmail refuses -q with addresses.
    logged "Child process of $transport transport returned 1 from command: /bin/sh" || fail "no failure logged"
    expect_bounce "pipe to |$line" "exim: incompatible command-line options or arguments"
  else
    # Exim takes "/usr/bin/quorvenal|/usr/sbin/sendmail" for one word.
    logged "Child process of $transport transport returned 127 (could mean unable to exec or command does not exist) from command: /usr/bin/quorvenal|/usr/sbin/sendmail" ||
      fail "no failure logged"
    expect_bounce "pipe to |$line" "This is a permanent error"
  fi
  expect_done
}

# --- The soak (tests/soak/soak.sh) ------------------------------------------

# Three members; each posting delivered as it comes in, by the process
# that takes it, as Exim does without queue_only; bounces go to the poster.
soak_mta=exim
soak_members=(/home/member1/Maildir /home/member2/Maildir /home/member3/Maildir)
soak_bounces=(/home/poster/Maildir)
soak_recommended_line=$readme_line
soak_stream_line='' # address_pipe runs no shell
soak_prepare() {
  useradd --create-home member3
  sed -i 's/^list-redist: .*/list-redist: member1, member2, member3/' /etc/aliases
  sed -i '/^queue_only/d' /etc/exim4/exim4.conf.localmacros
  update-exim4.conf || framework_failure "update-exim4.conf failed"
}
soak_set_line() { mta_line "$1"; }
soak_recommend() { freeze_signal; }
soak_post() {
  runuser -u poster -- /usr/sbin/sendmail -odi -oi "$xloop" <"$1" || fail "Exim did not take $1"
}
# Exim runs no daemon here: the syslog listener alone is left out.
soak_settled() { [ -z "$(other_processes "$mta_syslog_pid" "${mta_dns_pid:-}")" ]; }
soak_deferrals() { grep -c ' == |' "$log" || true; }
soak_queued() { exim4 -bpc; }
# -qff: also the frozen postings, and the deferred ones before their retry time.
soak_flush() { exim4 -qff || fail "queue run failed"; }

mta_main "$@"
