# shellcheck shell=bash
# shellcheck disable=SC2154 # variables set by case.sh and the MTA's script
# Sourced by case.sh: what a case checks in the members' and the poster's
# mailboxes, in /tmp and in the queue. What the filter writes of a
# posting comes from its model (model_filter), never from a list of the
# rules kept here; what the MTA puts above and below it, from the MTA's
# script.

# The text $1 with a backslash before every character that has a meaning
# of its own in an extended regular expression.
ere() {
  # shellcheck disable=SC2016 # the $ is the character itself
  printf '%s' "$1" | sed 's/[][\\.*^$()+?{}|]/\\&/g'
}

# The messages in USER's Maildir (the script's maildir USER names it), one
# path a line.
mails() {
  local dir
  dir=$(maildir "$1")
  for dir in "$dir/new" "$dir/cur"; do
    [ ! -d "$dir" ] || find "$dir" -type f
  done | sort
}

the_mail() { # USER: the path of USER's one message
  local got
  mapfile -t got < <(mails "$1")
  [ "${#got[@]}" = 1 ] || fail "$1 has ${#got[@]} messages, not 1: ${got[*]}"
  echo "${got[0]}"
}

expect_no_mail() { # none of USER... got anything
  local user
  for user; do
    [ -z "$(mails "$user")" ] || fail "$user got mail: $(mails "$user" | xargs cat)"
  done
}

# Each member's copy has each LINE in its header block, or lacks them all.
expect_header_lines() { # has|lacks LINE...
  local want=$1 member line copy
  shift
  for member in "${mta_members[@]}"; do
    copy=$(the_mail "$member")
    for line; do
      if sed '/^$/q' "$copy" | grep -qxF -- "$line"; then
        [ "$want" = has ] || fail "$member's copy has \"$line\": $(cat "$copy")"
      else
        [ "$want" = lacks ] || fail "$member's copy lacks \"$line\": $(cat "$copy")"
      fi
    done
  done
}

# The hand-off's temporary file has no name, or loses it at once: nothing
# may be left.
expect_tmp_empty() {
  [ -z "$(ls -A /tmp)" ] || fail "left in /tmp: $(ls -lA /tmp)"
}

# The end of every case that delivers: nothing waits in the queue, the
# hand-off left nothing in /tmp, and the bystanders (the poster, the
# postmaster, the list's owner) got nothing; a case that expects a bounce
# or a notice has checked and removed it before.
expect_done() {
  mta_expect_queue_empty
  expect_tmp_empty
  expect_no_mail "${mta_bystanders[@]}"
}

# The header block of a member's copy: ABOVE (what the MTA puts above the
# message that the mailer took, one or more lines, or ""), then what the
# filter with the options WORD... writes of the posting FILE under BELOW
# (what the MTA puts above the posting on the pipe and the filter keeps,
# or ""), as the model says.
expected_headers() { # ABOVE BELOW FILE WORD...
  local above=$1 below=$2 file=$3
  shift 3
  [ -z "$above" ] || printf '%s\n' "$above"
  { [ -z "$below" ] || printf '%s\n' "$below"; cat "$file"; } >"$work/model-in"
  "$model_filter" "$@" <"$work/model-in" >"$work/model-out" ||
    framework_failure "model_filter $* failed"
  sed '/^$/q' "$work/model-out"
}

# The same under $filter, of the posting, and under the README's line, of
# the posting or of the signed posting SIGNED, the From domain's DMARC
# policy as $dmarc_policy has it where a case sets it (model_filter's
# --dmarc).
expected_clean_headers() { # ABOVE BELOW
  expected_headers "$1" "$2" "$posting" "${filter_words[@]}"
}
expected_list_headers() { # ABOVE BELOW [SIGNED]
  expected_headers "$1" "$2" "${3:-$posting}" "${readme_words[@]}" \
    ${dmarc_policy:+--dmarc "$dmarc_policy"}
}

# The README's line for this MTA is still the one the cases run as
# $mta_readme_line.
expect_readme_line() {
  grep -qxF -- "list: \"|$mta_readme_line\"" <<<"$readme_aliases" ||
    fail "README.md's lines for the list are now ${readme_aliases:-missing}; the cases expect what list: \"|$mta_readme_line\" makes under $mta_name"
}
