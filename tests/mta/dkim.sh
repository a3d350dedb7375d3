# shellcheck shell=bash
# shellcheck disable=SC2154 # variables set by case.sh
# Sourced by case.sh: the posting signed as Gmail or Exim signs it, and
# dkimpy's verdict on the members' copies (dkim_copy.py; libopendkim's
# too for DMARC's), with a key pair of the case's own and never DNS.

# The case skips where /usr/bin/python3 in the namespaces (this machine's,
# under the MTA's /usr) has no dkimpy, or openssl is missing.
dkim_ready() {
  [ -x /usr/bin/python3 ] || skip "/usr/bin/python3 is missing (Debian package python3)"
  /usr/bin/python3 -I -c 'import dkim' 2>/dev/null ||
    skip "dkimpy is missing from /usr/bin/python3 (Debian package python3-dkim)"
  [ -x /usr/bin/openssl ] || skip "openssl, which makes the key pair, is missing (Debian package openssl)"
}

# A key pair of the case's own in $work/dkim, and $signed_posting: the
# posting signed as SIGNER signs (dkim_copy.py): gmail, the default, its
# h= naming Sender and Reply-To, or exim, which signs them too and the
# absence of List-Id. The posting's 5000-byte line is left out: sendmail's
# submission folds it, which breaks any signature's body hash whatever the
# list does, and RFC 5322 allows no line of more than 998 bytes anyway.
signed_posting=$work/signed.eml
sign_posting() { # [SIGNER]
  dkim_ready
  mkdir "$work/dkim"
  awk 'length($0) <= 998' "$posting" >"$work/unsigned.eml"
  /usr/bin/python3 -I "$dkim_copy" sign "$work/dkim" "$work/unsigned.eml" "$signed_posting" "$@" ||
    framework_failure "the posting could not be signed"
}

# Each USER got one copy of the signed posting, whose signature dkimpy,
# given the case's key, finds VERDICT in the file the MTA wrote: "pass",
# "dmarc" (a pass of a signature of the From domain, which libopendkim
# passes too where opendkim-testmsg and its shim are here), or "headers"
# (the body hash holds, a signed header does not), which a copy without
# the signed Sender and Reply-To must get. The copies are removed then,
# for the next posting.
expect_signed_copies() { # VERDICT USER...
  local verdict=$1 user copy copies=()
  shift
  for user; do
    copy=$(the_mail "$user")
    copies+=("$copy")
    if [ "$verdict" = headers ] && sed '/^$/q' "$copy" | grep -qiE '^(Sender|Reply-To):'; then
      fail "$user's copy has the Sender or Reply-To that the line removes: $(cat "$copy")"
    fi
  done
  local status=0
  [ ! -f "$testmsg_shim" ] || export QUORVENAL_TESTMSG_SHIM=$testmsg_shim
  /usr/bin/python3 -I "$dkim_copy" verify "$work/dkim" "$verdict" "${copies[@]}" || status=$?
  [ "$status" != 99 ] || framework_failure "dkim_copy.py could not judge the copies"
  [ "$status" = 0 ] || fail "dkimpy's verdict on a copy is not \"$verdict\""
  rm "${copies[@]}"
}
