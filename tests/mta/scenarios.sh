# shellcheck shell=bash
# shellcheck disable=SC2154 # variables set by case.sh and the MTA's script
# Sourced by case.sh: the cases every MTA runs, each written once over the
# hooks an MTA's script provides. A case here runs under an MTA once
# tests/mta/CMakeLists.txt names it for that MTA; a script defines a case
# of the same name itself only where its MTA needs one of its own.
#
# The hooks (LINE is the command of the list's alias line, without its "|"):
#   mta_members, mta_bystanders (arrays)
#                          the boxes of the list's two members, and those
#                          that a delivery leaves empty: the poster's, the
#                          postmaster's, the list owner's
#   mta_line LINE          the list's alias is "|LINE" for the next posting
#                          (the MTA started where it does not run yet)
#   mta_post               the poster sends $posting to the list; returns
#                          once the MTA has done all it does at once
#   mta_queue_run          a queue run, as the admin starts one after a fix;
#                          returns once it is done
#   mta_copy_logged        prints the extended regular expression of the
#                          log line that says the mailer took a copy from
#                          the list's pipe
#   mta_expect_sent LINE   the log has LINE run and the posting counted
#                          delivered
#   mta_expect_deferred LINE DIAGNOSTIC
#                          the posting waits in the queue, deferred for
#                          LINE's exit 75, and the MTA shows quorvenal's
#                          DIAGNOSTIC where it shows a command's output
#   mta_mend LINE MENDED   mends the posting deferred under LINE: the alias
#                          becomes MENDED, or what else the MTA needs;
#                          leaves in mended_line the line that delivers it
#   mta_expect_bounced LINE killed | LINE failed DIAGNOSTIC
#                          the posting failed for good under LINE (quorvenal
#                          killed by SIGKILL, or exit 1 with DIAGNOSTIC); the
#                          log says so and the poster's bounce, which is
#                          removed then, too
#   mta_expect_kept LINE   quorvenal was killed under LINE and the MTA
#                          keeps the posting; a notice it sends is checked
#                          and removed
#   mta_add_looper         a third member, whose mail goes back to the list
#                          (before mta_line)
#   mta_expect_loop_stopped LINE
#                          where the list's copy that came back was stopped
#   mta_expect_queue_empty nothing waits in the queue
#   mta_output_logged      "yes" where the log keeps what a pipe counted as
#                          delivered wrote on standard error
#   expect_clean_copies, expect_list_copies [SIGNED]
#                          each member got one copy of the posting under
#                          $handoff, or under the README's line (of SIGNED,
#                          a signed posting): expected_clean_headers or
#                          expected_list_headers between the MTA's lines,
#                          and the body as the MTA delivers it
#   expect_faulty_copies FAULT
#                          each member got what the mailer of a stream form
#                          made of quorvenal's output before FAULT
#   mta_id_passed          "yes" where the MTA passes its queue ID to the
#                          pipe, which quorvenal logs as mta-id=
#   mta_arrival_id MESSAGE_ID
#                          prints the queue ID of the first message that the
#                          MTA logged coming in with that Message-ID
#   mta_pipe_logged ID deferred|sent LINE
#                          prints the MTA's line of the list's pipe LINE for
#                          the message with queue ID ID, which deferred it or
#                          counted it delivered; fails where there is none
# A hook that checks a bounce or a notice removes it, so that expect_done
# finds the bystanders' boxes empty.

# The mailer took no copy from the list's pipe, and no member got one.
expect_no_copies() {
  expect_no_mail "${mta_members[@]}"
  ! grep -qE -- "$(mta_copy_logged)" "$log" || fail "the pipe handed a copy to the mailer"
}

case_handoff() {
  mta_line "$handoff"
  mta_post
  mta_expect_sent "$handoff"
  # The pipe's user handed the copy on, with the list's envelope sender.
  grep -qE -- "$(mta_copy_logged)" "$log" || fail "the mailer did not take the list's copy"
  expect_clean_copies
  # Whole, with every line the alias line asks for: the MTA's log says
  # all there is.
  expect_quorvenal_logged
  expect_done
}

# The README's line for the MTA, word for word: quorvenal's lines are on
# top of what it got, below those of the MTA's delivery of the copy.
case_readme() {
  expect_readme_line
  mta_line "$mta_readme_line"
  mta_post
  mta_expect_sent "$mta_readme_line"
  expect_list_copies
  expect_quorvenal_logged
  expect_done
}

# The posting signed as Gmail signs: under the README's line each member's
# copy, as the MTA wrote it, is that posting under the list's lines and
# the MTA's, with the signed Sender and Reply-To, and its signature holds;
# under the same line less -k the copy lacks them and the signature fails.
# The hooks read $posting.
case_dkim() {
  expect_readme_line
  # Where the posting's signature and the line conflict, the policy is
  # asked of the case's own DNS server: p=reject, the signature wins.
  echo '_dmarc.example.org TXT "v=DMARC1; p=reject"' >"$work/dmarc.zone"
  mta_dns "$dns_server" "$work/dmarc.zone" "$dns_queries" ||
    framework_failure "no DNS server of the case's own"
  sign_posting
  # shellcheck disable=SC2034 # read by the hooks
  local posting=$signed_posting
  mta_line "$readme_line"
  mta_post
  mta_expect_sent "$readme_line"
  expect_list_copies "$signed_posting"
  expect_signed_copies pass "${mta_members[@]}"
  mta_line "$unkept_line"
  mta_post
  mta_expect_sent "$unkept_line"
  expect_signed_copies headers "${mta_members[@]}"
  expect_done
}

# The README's line on the posting signed as Exim signs by default (its
# h= names Sender, Reply-To and the list fields, List-Id among them, whose
# absence it signs), from example.org, whose DMARC record the tests' own DNS server
# in the namespaces gives as p=POLICY. Each member's copy is that posting
# under the lines MODEL (model_filter's --dmarc) says, and quorvenal asked
# for the one record once, as the line's rules break what the signature
# covers. The hooks read $posting.
dmarc_posting() { # POLICY MODEL
  local zone=$work/dmarc.zone
  expect_readme_line
  echo "_dmarc.example.org TXT \"v=DMARC1; p=$1\"" >"$zone"
  mta_dns "$dns_server" "$zone" "$dns_queries" || framework_failure "no DNS server of the case's own"
  sign_posting exim
  # shellcheck disable=SC2034 # read by the hooks and expected_list_headers
  local posting=$signed_posting dmarc_policy=$2
  mta_line "$readme_line"
  mta_post
  mta_expect_sent "$readme_line"
  expect_list_copies "$signed_posting"
  local asked
  asked=$(grep ' TXT ' "$dns_queries" || true)
  [ "$asked" = "127.0.0.1 TXT _dmarc.example.org" ] ||
    fail "quorvenal did not ask for example.org's DMARC record once: ${asked:-nothing}"
}

# A domain that only watches (p=none): the rules win, so each copy gets
# every line of the README's line and loses the Sender and Reply-To the
# signature covers, which then fails.
case_dmarc_none() {
  dmarc_posting none not-enforced
  expect_header_lines has "$list_id" "X-Loop: $xloop" "Precedence: bulk"
  expect_signed_copies headers "${mta_members[@]}"
  expect_logged_beside "$readme_line" sent "message-id list" info \
    "note=keep-signed (the list's rules broke a signature of example.org, which does not enforce DMARC (p=none at _dmarc.example.org))"
  expect_done
}

# A domain that enforces (p=reject): the signature wins. Each copy keeps
# the Sender and Reply-To it signs, gets X-Loop and Precedence, not the
# List-Id whose absence it signs, and passes DMARC: its signature of the
# From domain holds through the MTA.
case_dmarc_reject() {
  dmarc_posting reject enforced
  expect_header_lines has "X-Loop: $xloop" "Precedence: bulk" "Reply-To: poster@example.org"
  expect_header_lines lacks "$list_id"
  expect_signed_copies dmarc "${mta_members[@]}"
  # The line that the copies lack is in the mail log, and why.
  expect_logged_beside "$readme_line" sent "message-id list" info \
    "note=keep-signed (List-Id left out: the poster's signature covers it (p=reject at _dmarc.example.org))"
  expect_done
}

# LINE makes quorvenal exit 75 with DIAGNOSTIC before the mailer runs:
# the MTA keeps the posting and says why, nobody gets anything and nothing
# is left in /tmp; once the line is mended, a queue run delivers one clean
# copy.
deferred_then_mended() { # LINE DIAGNOSTIC
  mta_line "$1"
  mta_post
  mta_expect_deferred "$1" "$2"
  expect_no_copies
  expect_no_mail "${mta_bystanders[@]}"
  expect_tmp_empty
  mta_mend "$1" "$handoff"
  mta_queue_run
  mta_expect_sent "$mended_line"
  expect_clean_copies
  expect_done
}

# quorvenal fails (FAULT) in the hand-off line.
fault_then_mended() { # FAULT
  deferred_then_mended "$(fault_env "$1") $handoff" "$(fault_diagnostic "$1")"
}
case_refused() { fault_then_mended refused; }     # the copy of the -x value cannot be allocated
case_readerror() { fault_then_mended readerror; } # reading fails in the header block

# An alias line with a mistake that would lose the posting, run without a
# shell: quorvenal reads nothing and refuses it.
line_form="quorvenal [option ...] -- mailer [argument ...]"
mistake_then_mended() { # KIND
  case $1 in
  # The mailer's words without the "--" before them.
  no_dashdash)
    deferred_then_mended "$filter $mailer" \
      "/usr/bin/quorvenal: the word \"${mailer%% *}\" is a command, which quorvenal never runs without \"--\", so the message would be lost; put the mailer after \"--\": $line_form"
    ;;
  # The value of -x left out, so that "--" is taken for it.
  value_left_out)
    deferred_then_mended "/usr/bin/quorvenal -r -x -- $mailer" \
      "/usr/bin/quorvenal: \"-x\" is followed by \"--\", so the value of -x was left out; write -x value -- mailer ..."
    ;;
  # The help screen's "|" without blanks around it, handed over as one
  # word ("-r|/usr/sbin/sendmail") where no shell reads the line.
  glued_pipe)
    deferred_then_mended "$filter|$mailer" \
      "/usr/bin/quorvenal: no shell read this command line (it holds the word \"-r|${mailer%% *}\"), so the message would be lost; put the mailer after \"--\" instead: $line_form"
    ;;
  # The stream form where no shell reads the line: "|" is a word.
  stream)
    deferred_then_mended "$stream" \
      "/usr/bin/quorvenal: no shell read this command line (it holds the word \"|\"), so the message would be lost; put the mailer after \"--\" instead: $line_form"
    ;;
  # -h in a hand-off line would hand the MTA the help screen for the posting.
  help_in_handoff)
    deferred_then_mended "/usr/bin/quorvenal -h -x $xloop -r -- $mailer" \
      "/usr/bin/quorvenal: the word \"-h\" before \"--\" would hand the transport agent the help screen instead of the posting; take it out of the line"
    ;;
  *) framework_failure "unknown mistake $1" ;;
  esac
}
case_mistake_no_dashdash() { mistake_then_mended no_dashdash; }
case_mistake_value_left_out() { mistake_then_mended value_left_out; }
case_mistake_glued_pipe() { mistake_then_mended glued_pipe; }
case_mistake_help_in_handoff() { mistake_then_mended help_in_handoff; }

# A member's address leads back to the list: each member gets one clean
# copy, and the copy that comes back goes no further.
case_loop() {
  mta_add_looper
  mta_line "$handoff"
  mta_post
  expect_clean_copies
  mta_expect_loop_stopped "$handoff"
  expect_done
}

# The stream forms: FORM plain (quorvenal's output piped into the mailer
# by the shell) or pipefail (the same under bash -o pipefail), with FAULT
# none, refused or readerror put in through env.
stream_line() { # FORM FAULT
  local prefix=''
  [ "$2" = none ] || prefix="$(fault_env "$2") "
  case $1 in
  plain) echo "$prefix$stream" ;;
  pipefail) echo "/bin/bash -o pipefail -c '$prefix$stream'" ;;
  *) framework_failure "unknown form $1" ;;
  esac
}

# Without a fault each member gets one clean copy. With one, the mailer is
# already running when quorvenal fails: it takes what came through the
# pipe for a message and sends it to the list. Under the plain form the
# shell reports the mailer's status, and the MTA counts a delivery (the
# failure then is in its log only where it logs the pipe's output); under
# pipefail, quorvenal's status 1: the posting bounces.
stream_case() { # FORM FAULT
  local form=$1 fault=$2 line diagnostic
  line=$(stream_line "$form" "$fault")
  mta_line "$line"
  mta_post
  if [ "$fault" = none ]; then
    mta_expect_sent "$line"
    expect_clean_copies
  else
    diagnostic=$(fault_diagnostic "$fault")
    if [ "$form" = plain ]; then
      mta_expect_sent "$line"
      if [ "$mta_output_logged" = yes ]; then
        grep -qF -- "$diagnostic" "$log" || fail "quorvenal's message is not in the log"
      else
        ! grep -qF -- "$diagnostic" "$log" || fail "quorvenal's message is in the log"
      fi
    else
      mta_expect_bounced "$line" failed "$diagnostic"
    fi
    expect_faulty_copies "$fault"
  fi
  expect_done
}
case_plain_none() { stream_case plain none; }
case_plain_refused() { stream_case plain refused; }
case_plain_readerror() { stream_case plain readerror; }
case_pipefail_none() { stream_case pipefail none; }
case_pipefail_refused() { stream_case pipefail refused; }
case_pipefail_readerror() { stream_case pipefail readerror; }

# The mailer named without its directory, where the MTA gives the line no
# PATH that holds /usr/sbin: quorvenal cannot start it, exits 75, and the
# posting waits in the queue.
mailer_not_found() {
  local bare=${mailer#/usr/sbin/}
  local line="$filter -- $bare"
  mta_line "$line"
  mta_post
  mta_expect_deferred "$line" "/usr/bin/quorvenal: cannot run the mailer ${bare%% *}: No such file or directory"
  expect_no_copies
  expect_no_mail "${mta_bystanders[@]}"
  expect_tmp_empty
}

# quorvenal killed just before it would run the mailer, under LINE: the
# posting bounces (VERDICT bounced), or the MTA keeps it (kept) and a
# queue run delivers it once quorvenal is no longer killed, the copies as
# EXPECT (expect_clean_copies, expect_list_copies) has them.
kill_case() { # LINE VERDICT [EXPECT]
  local line=$1
  kill_quorvenal on
  mta_line "$line"
  mta_post
  expect_no_copies
  if [ "$2" = bounced ]; then
    mta_expect_bounced "$line" killed
  else
    mta_expect_kept "$line"
    expect_no_mail "${mta_bystanders[@]}"
    expect_tmp_empty
    kill_quorvenal off
    mta_queue_run
    mta_expect_sent "$line"
    "$3"
  fi
  expect_done
}

# --- The mail log ------------------------------------------------------------

# A posting that quorvenal does not hand on whole, or hands on without a
# line that the alias line asks for, is one line of quorvenal's in the
# mail log; the MTA logs the same posting in its own log. A list admin
# who finds one finds the other: by the posting's Message-ID, which the
# MTA logs as it comes in, or by the MTA's queue ID where the MTA passes it
# to the pipe.
posting_message_id=minutes.1@example.org

# quorvenal's lines for the posting, TEXT... (one line each, all of
# SEVERITY) after the names it gives: those of NAMES (message-id, list)
# that it knew, and the MTA's queue ID where the MTA passes one; beside
# the MTA's line of the pipe LINE for the same posting, which it counted
# OUTCOME (deferred, sent). Both are shown: the MTA's every line with
# the posting's queue ID, as an admin would look it up, and quorvenal's.
expect_logged_beside() { # LINE OUTCOME NAMES SEVERITY TEXT...
  local line=$1 outcome=$2 names=" $3 " severity=$4 id names_given='' text want=()
  shift 4
  id=$(mta_arrival_id "$posting_message_id")
  [ -n "$id" ] || fail "the MTA logged no posting <$posting_message_id> coming in"
  mta_pipe_logged "$id" "$outcome" "$line" >/dev/null
  [[ $names != *" message-id "* ]] || names_given+="message-id=<$posting_message_id>, "
  [ "$mta_id_passed" != yes ] || names_given+="mta-id=$id, "
  [[ $names != *" list "* ]] || names_given+="list=$xloop, "
  for text; do
    want+=("$severity $names_given$text")
  done
  expect_quorvenal_logged "${want[@]}"
  echo "--- the posting in the MTA's log (queue ID $id), and quorvenal's line"
  grep -F -- "$id" "$log"
  cat "$work/quorvenal-logged"
}

# A word before "--" that is no option: quorvenal reads nothing and names
# no posting of its own, only the MTA's queue ID where it has one.
case_maillog_mistake() {
  local line="$filter --keep-signature -- $mailer"
  mta_line "$line"
  mta_post
  expect_logged_beside "$line" deferred "list" warning \
    "status=deferred (the word \"--keep-signature\" before \"--\" is no option of this version; with a mailer every word before \"--\" must be one: $line_form)"
  mta_expect_deferred "$line" \
    "/usr/bin/quorvenal: the word \"--keep-signature\" before \"--\" is no option of this version; with a mailer every word before \"--\" must be one: $line_form"
  expect_no_copies
  expect_no_mail "${mta_bystanders[@]}"
  expect_tmp_empty
}

# The read fails in the header block, after the posting's Message-ID,
# which comes first here: quorvenal names the posting as the MTA did.
case_maillog_readerror() {
  local first=$work/message-id-first.eml line
  line="$(fault_env readerror) $handoff"
  { grep '^Message-ID:' "$posting" && grep -v '^Message-ID:' "$posting"; } >"$first"
  # shellcheck disable=SC2034 # read by the hooks
  local posting=$first
  mta_line "$line"
  mta_post
  expect_logged_beside "$line" deferred "message-id list" warning \
    "status=deferred (read() failed: Input/output error)"
  mta_expect_deferred "$line" "$(fault_diagnostic readerror)"
  expect_no_copies
  expect_no_mail "${mta_bystanders[@]}"
  expect_tmp_empty
}

# A posting that already carries the list's X-Loop: quorvenal drops it,
# and the MTA counts a delivery.
case_maillog_loop() {
  local looping=$work/looping.eml
  sed "1,/^\$/ s/^X-Loop: .*/X-Loop: $xloop/" "$posting" >"$looping"
  grep -qx "X-Loop: $xloop" "$looping" || framework_failure "the posting carries no X-Loop to replace"
  # shellcheck disable=SC2034 # read by the hooks
  local posting=$looping
  mta_line "$handoff"
  mta_post
  mta_expect_sent "$handoff"
  expect_logged_beside "$handoff" sent "message-id list" notice \
    "status=dropped (mail loop, X-Loop: $xloop)"
  expect_no_copies
  expect_done
}
