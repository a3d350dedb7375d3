# shellcheck shell=bash
# shellcheck disable=SC2154 # variables set by case.sh and the MTA's script
# Sourced by case.sh: quorvenal's lines in the mail log, as the
# namespaces' syslog (mta_syslog) took them into $mail_log. A line is
# what syslog(3) sends, "<PRIORITY>Mmm dd hh:mm:ss quorvenal[PID]: TEXT",
# and its priority is the facility mail's and the event's severity.

# The priority of facility mail (2 << 3) with SEVERITY.
mail_priority() { # SEVERITY
  case $1 in
  err) echo 19 ;;
  warning) echo 20 ;;
  notice) echo 21 ;;
  info) echo 22 ;;
  *) framework_failure "unknown severity $1" ;;
  esac
}

# quorvenal's lines so far, each as "PRIORITY TEXT", once the listener has
# written all that was sent; a line of another form fails the case.
quorvenal_logged() {
  local line form='^<([0-9]+)>[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] quorvenal\[[1-9][0-9]*\]: (.*)$'
  mta_syslog_flush
  grep -F 'quorvenal[' "$mail_log" >"$work/quorvenal-logged" || true
  while IFS= read -r line; do
    [[ $line =~ $form ]] || fail "quorvenal's line is not in the form of syslog(3): $line"
    printf '%s %s\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
  done <"$work/quorvenal-logged"
}

# quorvenal's lines in the mail log are LINE... ("SEVERITY TEXT" each), in
# that order, and no others; none at all without a LINE.
expect_quorvenal_logged() { # [LINE]...
  local line priority
  for line; do
    priority=$(mail_priority "${line%% *}")
    printf '%s %s\n' "$priority" "${line#* }"
  done >"$work/quorvenal-expected"
  quorvenal_logged >"$work/quorvenal-got"
  diff -u "$work/quorvenal-expected" "$work/quorvenal-got" >&2 ||
    fail "quorvenal's lines in the mail log are not those expected"
}
