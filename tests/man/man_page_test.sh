#!/bin/bash
# Checks the manual pages.
# Usage: man_page_test.sh lint PAGE
#        man_page_test.sh options PAGE QUORVENAL_BINARY
#        man_page_test.sh version PAGE VERSION
#        man_page_test.sh diagnostics PAGE QUORVENAL_BINARY
#        man_page_test.sh mail_log PAGE QUORVENAL_BINARY DEV_LOG_EXEC WITH_DNS PRELOAD
#   lint     mandoc's linter finds nothing at level "style" or above, but
#            for references to the pages of a mail transport agent, which
#            are there only when that MTA is installed, and to this
#            project's other page
#   options  every option word has its effect on the built program, and
#            the page's synopsis shows exactly those words, each of them
#            described in the page
#   version  the page's footer names the program and this version
#   diagnostics  every line the built program writes on standard error
#            (but for a refused allocation) is in DIAGNOSTICS as printed,
#            with its variable parts as the page names them
#   mail_log every kind of line the program sends to the mail log is in
#            DIAGNOSTICS as its example, at the priority the page gives,
#            with the page's variable parts (the process ID 4711, the DNS
#            server 127.0.0.53, the domains); the -k lines come from
#            lookups in a DNS of the test's own (tests/dns/with_dns), the
#            read error from the PRELOAD library (refuse_alloc), or none
#            where PRELOAD is "-" (a sanitized build)
# Skipped (77) when mandoc is not installed; mail_log also without root,
# where /dev/log can be no socket of the test's own, or where with_dns
# cannot run.
# shellcheck source=tests/init.sh
source "$(dirname "$0")/../init.sh"

mode=$1 page=$2
command -v mandoc >/dev/null || skip "mandoc is not installed (Debian package mandoc)"

# The page as a reader sees it, without the overstrikes for bold.
rendered() {
  mandoc -T ascii "$page" | sed 's/.\x08//g'
}

# The lines of section $1 of the rendered page, heading excluded.
section() {
  rendered | awk -v name="$1" '/^[A-Z]/ { inside = ($0 == name); next } inside'
}

case $mode in
lint)
  # The MTAs' own pages as Debian 12 installs them: Exim (exim4-base,
  # exim4-daemon-light), Postfix and sendmail document newaliases and
  # sendmail in different sections, and only one MTA is ever installed;
  # formail(1) comes with procmail, smrsh(8) with sendmail.
  mta_pages=" exim4(8) newaliases(8) sendmail(8) newaliases(1) sendmail(1) aliases(5) mailq(1) "
  mta_pages+=" update-exim4.conf(8) smrsh(8) formail(1) "
  # This project's own two pages, which name each other, installed or not.
  mta_pages+=" quorvenal(1) quorvenal-mta(7) "
  status=0
  out=$(mandoc -T lint -W style "$page" 2>&1) || status=$?
  # 1 is style messages alone, sorted below; a warning or worse (2 and
  # above) fails at once.
  [ "$status" -le 1 ] || fail "mandoc -T lint -W style exited $status:
$out"
  left=
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    # About this machine, not the page (e.g. an outdated mandoc.db).
    if [[ $line != "mandoc: $page:"* ]]; then
      echo "note: $line"
      continue
    fi
    if [[ $line =~ STYLE:\ referenced\ manual\ not\ found:\ Xr\ ([^ ]+)\ ([^ ]+)(\ \([0-9]+\ times\))?$ ]] &&
      [[ $mta_pages == *" ${BASH_REMATCH[1]}(${BASH_REMATCH[2]}) "* ]]; then
      echo "not installed here: ${BASH_REMATCH[1]}(${BASH_REMATCH[2]})"
      continue
    fi
    left+="$line"$'\n'
  done <<<"$out"
  [ -z "$left" ] || fail "mandoc -T lint -W style:
$left"
  echo "PASS: mandoc -T lint -W style reports nothing else"
  ;;

options)
  bin=$3
  # Every run of the program, under the wrapper the other tests honour
  # (e.g. valgrind), split into words on purpose.
  run() {
    # shellcheck disable=SC2086
    ${QUORVENAL_TEST_WRAPPER:-} "$bin" "$@" <<<"${input:-$message}"
  }
  message=$'Reply-To: poster@example.org\nX-Loop: elsewhere@example.org\nSubject: options\n\nbody\n'
  plain=$(run) || fail "the program without options exited $?"
  # The effects below are absent from the run without options.
  grep -qx 'Reply-To: poster@example.org' <<<"$plain" || fail "without -r, Reply-To is removed"
  grep -qx 'X-Loop: elsewhere@example.org' <<<"$plain" || fail "without -x, X-Loop is removed"
  ! grep -q '^quorvenal - ' <<<"$plain" || fail "without -h, the help screen is shown"
  ! grep -q '^quorvenal [0-9]' <<<"$plain" || fail "without -V, the version is shown"

  # Each option word and the effect it must have; the value of -x is the
  # next word.
  declare -A effect=([-h]=shows_help [--help]=shows_help [-V]=shows_version [--version]=shows_version
    [-r]=removes_reply_to [--reply-to]=removes_reply_to [-x]=adds_xloop [--xloop]=adds_xloop
    [-A]=adds_a_line [--add]=adds_a_line [-a]=adds_a_missing_line
    [--add-if-absent]=adds_a_missing_line [-I]=replaces_a_header [--replace]=replaces_a_header
    [-k]=keeps_signed [--keep-signed]=keeps_signed)
  shows_help() {
    out=$(run "$1") || fail "$1 exited $?"
    [ "$(head -n 1 <<<"$out")" = "quorvenal - Written by the quorvenal developers in 2026." ] ||
      fail "$1 shows no help screen: $out"
    ! grep -q '^body$' <<<"$out" || fail "$1 read and filtered the message"
  }
  shows_version() {
    out=$(run "$1") || fail "$1 exited $?"
    [[ $out =~ ^quorvenal\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$1 shows no version: $out"
  }
  removes_reply_to() {
    out=$(run "$1") || fail "$1 exited $?"
    ! grep -qi '^Reply-To' <<<"$out" || fail "$1 kept Reply-To: $out"
    grep -qx 'Subject: options' <<<"$out" || fail "$1 lost the Subject: $out"
  }
  adds_xloop() {
    out=$(run "$1" list@example.org) || fail "$1 exited $?"
    grep -qx 'X-Loop: list@example.org' <<<"$out" || fail "$1 added no X-Loop: $out"
    ! grep -q 'elsewhere' <<<"$out" || fail "$1 kept the old X-Loop: $out"
  }
  adds_a_line() {
    out=$(run "$1" 'List-Id: <list.example.org>') || fail "$1 exited $?"
    grep -qx 'List-Id: <list.example.org>' <<<"$out" || fail "$1 added no line: $out"
  }
  adds_a_missing_line() {
    out=$(run "$1" 'Subject: other' "$1" 'List-Help: <mailto:list-request@example.org>') ||
      fail "$1 exited $?"
    [ "$(grep -c '^Subject:' <<<"$out")" = 1 ] || fail "$1 added a Subject the message had: $out"
    grep -qx 'List-Help: <mailto:list-request@example.org>' <<<"$out" ||
      fail "$1 added no missing line: $out"
  }
  replaces_a_header() {
    out=$(run "$1" 'Subject: replaced') || fail "$1 exited $?"
    grep -qx 'Subject: replaced' <<<"$out" || fail "$1 added no line: $out"
    ! grep -qx 'Subject: options' <<<"$out" || fail "$1 kept the old header: $out"
  }
  keeps_signed() {
    # A signature a verifier can count; without a From domain there is no
    # policy to ask for, and the signature wins.
    out=$(input=$'DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=s; bh=x; b=y; h=from:reply-to\nReply-To: poster@example.org\n\nbody\n' run "$1" -r) ||
      fail "$1 exited $?"
    grep -qx 'Reply-To: poster@example.org' <<<"$out" || fail "$1 removed a signed header: $out"
    [ "$(head -n 1 <<<"$out")" = 'Precedence: bulk' ] || fail "$1 added no line at the top: $out"
  }
  for word in "${!effect[@]}"; do
    "${effect[$word]}" "$word"
    echo "ok: $word has its effect"
  done

  # The synopsis shows option words after "[" or "|".
  documented=$(section SYNOPSIS | grep -oE -- '(^|[][| ])--?[[:alpha:]][-[:alnum:]]*' |
    sed 's/^[][| ]//' | sort -u)
  known=$(printf '%s\n' "${!effect[@]}" | sort -u)
  [ "$documented" = "$known" ] || fail "the synopsis shows the option words
$documented
where the program has
$known"
  description=$(section DESCRIPTION)
  for word in "${!effect[@]}"; do
    grep -qE -- "(^|[^-[:alnum:]])$word([^-[:alnum:]]|\$)" <<<"$description" ||
      fail "$word is not described in DESCRIPTION"
  done
  echo "PASS: the synopsis shows exactly the option words, each described"
  ;;

version)
  version=$3
  footer=$(rendered | tail -n 1)
  [[ $footer == "quorvenal $version "* ]] || fail "the footer names no quorvenal $version: $footer"
  echo "PASS: footer: $footer"
  ;;

diagnostics)
  bin=$3
  # The section with each paragraph on one line: a diagnostic is then
  # found whole, however long.
  text=$(mandoc -T ascii -O width=1000 "$page" | sed 's/.\x08//g' |
    awk '/^[A-Z]/ { inside = ($0 == "DIAGNOSTICS"); next } inside')
  [ -n "$text" ] || fail "the page has no DIAGNOSTICS"
  # The line on standard error of the program run alone (this is about
  # the text, not a wrapper's findings) with the words and no input.
  said() {
    "$bin" "$@" </dev/null 2>&1 >/dev/null
  }
  # expect LINE [FROM TO]...: LINE, with each FROM put as TO in turn, is in
  # the section. "reason" stands for the system's text after the last ": ".
  expect() {
    local line=$1
    shift
    [ -n "$line" ] || fail "the program wrote nothing on standard error (before: $last)"
    [[ $line != *$'\n'* ]] || fail "the program wrote more than one line on standard error:
$line"
    [[ $line == "$bin: "* ]] || fail "the line does not begin with the invocation name: $line"
    line="quorvenal: ${line#"$bin: "}"
    while [ $# -ge 2 ]; do
      if [ "$2" = reason ] && [ "$1" = reason ]; then
        line="${line%: *}: reason"
      else
        line=${line//"$1"/"$2"}
      fi
      shift 2
    done
    grep -qF -- "$line" <<<"$text" || fail "DIAGNOSTICS does not show the line
$line"
    echo "ok: $line"
    last=$line
  }
  last=none
  mailer=/nonexistent/qv-mailer
  expect "$(said -r '|/usr/bin/smail' -oi)" '"|/usr/bin/smail"' '"word"'
  expect "$(said -x list /usr/sbin/sendmail -oi)" '"/usr/sbin/sendmail"' '"word"'
  expect "$(said -rx -- /bin/cat)" '"-rx"' '"word"' -x option
  expect "$(said -q -- /bin/cat)" '"-q"' '"word"'
  expect "$(said -h -- /bin/cat)" '"-h"' '"word"'
  expect "$(said --version -- /bin/cat)" '"--version"' '"word"'
  expect "$(said -x $'a\nb')" '"a\nb"' '"value"'
  # A header line to add: the line with "reason", and each reason.
  long="N: $(printf '%0996d' 0)"
  for value in List-Id 'Reply To: x' $'List-Id: a\nb' "$long" 'X-Loop: list' 'Precedence: list'; do
    line=$(said -A "$value") || true
    reason=${line#*is no header line to add: }
    grep -qF -- "$reason" <<<"$text" || fail "DIAGNOSTICS does not give the reason
$reason"
    shown=${value//$'\n'/\\n}
    expect "$line" "$reason" reason -A option "\"$shown\"" '"value"'
  done
  expect "$(said -- "$mailer")" "$mailer" mailer reason reason
  expect "$(said --)"
  expect "$(printf 'X-Loop: list\n\nbody\n' | "$bin" -x list -- /bin/cat 2>&1 >/dev/null)" \
    '"X-Loop: list"' '"X-Loop: value"'
  expect "$("$bin" <&- 2>&1 >/dev/null)" reason reason
  expect "$(printf 'Subject: s\n\nbody\n' | "$bin" 2>&1 >/dev/full)" reason reason
  expect "$(TMPDIR=/nonexistent "$bin" -- /bin/cat </dev/null 2>&1 >/dev/null)" \
    /nonexistent dir reason reason
  # A posting larger than the file size limit, in 1024-byte blocks.
  expect "$(head -c 4096 /dev/zero | (ulimit -f 1 && exec "$bin" -- /bin/cat) 2>&1 >/dev/null)" \
    reason reason
  # No descriptor left for the spool to be opened anew: the lowest free
  # one, which the spool takes, is the last below the limit. (In a
  # sanitizer build, LeakSanitizer would need one more at exit.)
  expect "$(
    (
      export ASAN_OPTIONS=detect_leaks=0
      n=3
      while [ -e "/proc/$BASHPID/fd/$n" ]; do n=$((n + 1)); done
      ulimit -n $((n + 1)) && exec "$bin" -- /bin/cat
    ) </dev/null 2>&1 >/dev/null
  )" reason reason
  echo "PASS: every line on standard error is in DIAGNOSTICS (a refused allocation is not shown here)"
  ;;

mail_log)
  bin=$3 dev_log_exec=$4 with_dns=$5 preload=$6
  [ "$(id -u)" = 0 ] || skip "needs root: the program's /dev/log is a socket of the test's own in a mount namespace"
  [ -x /usr/bin/python3 ] || skip "no /usr/bin/python3 to read the log's socket"
  tmp=${QUORVENAL_MAIL_LOG_TMP:-}
  if [ -z "$tmp" ]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    # The DMARC records the -k lines name; a name the server does not hold
    # does not exist.
    printf '%s\n' '_dmarc.example.com TXT "v=DMARC1; p=reject"' \
      '_dmarc.example.net TXT "v=DMARC1; p=none"' '_dmarc.example.org SILENT' \
      '_dmarc.servfail.example SERVFAIL' '_dmarc.invalid.example TXT "v=DMARC1; p=bogus"' >"$tmp/zone"
    status=0
    QUORVENAL_MAIL_LOG_TMP=$tmp "$with_dns" "$tmp/zone" "$tmp/queries" -- /bin/bash "$0" "$@" ||
      status=$?
    exit "$status"
  fi
  text=$(mandoc -T ascii -O width=1000 "$page" | sed 's/.\x08//g' |
    awk '/^[A-Z]/ { inside = ($0 == "DIAGNOSTICS"); next } inside')
  [ -n "$text" ] || fail "the page has no DIAGNOSTICS"
  # capture.py SOCKET COMMAND...: runs COMMAND with SOCKET bound, then
  # prints each datagram that came, one a line; a run's lines are all in
  # the socket's queue once it has ended.
  printf '%s\n' 'import os, socket, subprocess, sys' \
    's = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)' \
    'os.path.exists(sys.argv[1]) and os.unlink(sys.argv[1])' 's.bind(sys.argv[1])' \
    'subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)' \
    's.setblocking(False)' 'while True:' '    try:' \
    '        print(s.recv(65536).decode("utf-8", "backslashreplace"))' \
    '    except BlockingIOError:' '        break' >"$tmp/capture.py"
  # What the program logs with the words given and standard input.
  logged() {
    /usr/bin/python3 "$tmp/capture.py" "$tmp/log.sock" "$dev_log_exec" "$tmp/log.sock" "$bin" quorvenal "$@"
  }
  # The same with standard output on /dev/full.
  logged_full() {
    # shellcheck disable=SC2016 # the inner shell expands them
    /usr/bin/python3 "$tmp/capture.py" "$tmp/log.sock" /bin/sh -c 'exec "$0" "$@" >/dev/full' \
      "$dev_log_exec" "$tmp/log.sock" "$bin" quorvenal "$@"
  }
  # expect SEVERITY LINE [FROM TO]...: LINE came at mail.SEVERITY from
  # quorvenal and, with its process ID as 4711, the test's DNS server
  # 127.0.0.1 as 127.0.0.53 and each FROM put as TO, is in DIAGNOSTICS,
  # which gives the priority.
  expect() {
    local severity=$1 line=$2 pri message
    shift 2
    [ -n "$line" ] || fail "nothing was logged"
    [[ $line != *$'\n'* ]] || fail "more than one line was logged:
$line"
    case $severity in
    error) pri=19 ;;
    warning) pri=20 ;;
    notice) pri=21 ;;
    info) pri=22 ;;
    *) framework_failure "no severity $severity" ;;
    esac
    [[ $line =~ ^\<$pri\>[A-Z][a-z]{2}\ [\ 0-9][0-9]\ [0-9:]{8}\ quorvenal\[[0-9]+\]:\ (.*)$ ]] ||
      fail "not a line of mail.$severity from quorvenal: $line"
    message="quorvenal[4711]: ${BASH_REMATCH[1]}"
    message=${message//127.0.0.1/127.0.0.53}
    while [ $# -ge 2 ]; do
      message=${message//"$1"/"$2"}
      shift 2
    done
    grep -qF -- "$message" <<<"$text" || fail "DIAGNOSTICS does not show the log line
$message"
    grep -qiF "priority $severity" <<<"$text" || fail "DIAGNOSTICS gives no priority $severity"
    echo "ok: $message"
  }
  # The reason in a -k line, of which the page shows one in its example
  # and names the others: LINE gives it before a ")", and the page, with
  # DOMAIN as the page's, gives it.
  expect_reason() { # LINE REASON [DOMAIN PAGES_DOMAIN]
    local line=$1 reason=$2
    [[ $line == *"$reason)"* ]] || fail "the line does not give \"$reason\": $line"
    [ $# -lt 4 ] || reason=${reason//"$3"/"$4"}
    reason=${reason//127.0.0.1/127.0.0.53}
    grep -qF -- "$reason" <<<"$text" || fail "DIAGNOSTICS does not give the reason \"$reason\""
    echo "ok: reason $reason"
  }
  id='<20261222.GA4711@example.com>'
  signed() { # DOMAIN: a posting that a counted signature of DOMAIN covers
    printf 'Message-ID: %s\nDKIM-Signature: v=1; a=rsa-sha256; d=%s; s=s; bh=x; b=y; h=from:reply-to:list-id\nFrom: Poster <poster@%s>\nReply-To: poster@%s\nSubject: s\n\nbody\n' \
      "$id" "$1" "$1" "$1"
  }
  words=(-k -x list@example.org -r -A 'List-Id: <list.example.org>' -- /bin/cat)

  if [ "$preload" != - ]; then
    # Exim's ID in the environment; the read fails after the Message-ID.
    line=$(printf 'Message-ID: %s\nSubject: s\nX-Pad: padding\n\nbody\n' "$id" |
      MESSAGE_ID=1xkOwy-00005a-2I LD_PRELOAD=$preload FAIL_READ_AFTER=50 logged -x list@example.org -- /bin/cat)
    expect warning "$line"
  fi
  # A refused line, deferred for its line on standard error.
  line=$(logged -x list@example.org -r /usr/sbin/sendmail -oi </dev/null)
  said=$("$bin" -x list@example.org -r /usr/sbin/sendmail -oi </dev/null 2>&1 >/dev/null) || true
  [[ $line == *"status=deferred (${said#"$bin: "})" ]] ||
    fail "the refused line is not logged with its line on standard error, $said: $line"
  echo "ok: a refused line is logged with its line on standard error"
  line=$(printf 'Subject: s\n\nbody\n' | logged_full -x list@example.org)
  expect error "$line"
  line=$(printf 'Message-ID: %s\nX-Loop: list@example.org\n\nbody\n' "$id" | logged -x list@example.org -- /bin/cat)
  expect notice "$line"

  line=$(signed example.com | logged "${words[@]}")
  expect info "$line"
  line=$(signed example.net | logged "${words[@]}")
  expect info "$line"
  # An unanswered lookup: its line, and the line left out for that reason.
  mapfile -t lines < <(signed example.org | logged "${words[@]}")
  [ "${#lines[@]}" = 2 ] || fail "not two lines for an unanswered lookup: ${lines[*]}"
  expect info "${lines[0]}"
  expect info "${lines[1]}" '(no answer from 127.0.0.53 within 5 s))' '(p=reject at _dmarc.example.com))'
  mapfile -t lines < <(signed servfail.example | logged "${words[@]}")
  [ "${#lines[@]}" = 2 ] || fail "not two lines for a failed lookup: ${lines[*]}"
  expect_reason "${lines[0]}" "SERVFAIL from 127.0.0.1 for _dmarc.servfail.example" \
    servfail.example example.com
  expect_reason "$(signed invalid.example | logged "${words[@]}")" \
    "an invalid policy at _dmarc.invalid.example, taken as p=none" invalid.example example.net
  expect_reason "$(signed norecord.example | logged "${words[@]}")" "no DMARC record"
  expect_reason "$(signed example.com | sed '/^From:/d' | logged "${words[@]}")" \
    "no one From domain to look up a DMARC policy for"
  # The bounds of -k.
  line=$({
    printf 'Message-ID: %s\n' "$id"
    head -c 270000 /dev/zero | tr '\0' x | fold -w 990 | sed 's/^/X-Pad: /'
    printf '\nbody\n'
  } | logged "${words[@]}")
  expect info "$line"
  expect_reason "$({
    printf 'Message-ID: %s\nFrom: poster@example.com\n' "$id"
    for i in $(seq 65); do printf 'DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=s%s; bh=x; b=y; h=from\n' "$i"; done
    printf '\nbody\n'
  } | logged "${words[@]}")" "more than 64 signatures"
  expect_reason "$({
    printf 'Message-ID: %s\nFrom: poster@example.com\nDKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=s; bh=x; b=y; h=from' "$id"
    for i in $(seq 513); do printf ':x-name-%s' "$i"; done
    printf '\n\nbody\n'
  } | logged "${words[@]}")" "its signatures list more than 512 names or 16384 bytes of names"
  echo "PASS: every kind of line the program sends to the mail log is in DIAGNOSTICS"
  ;;

*) framework_failure "unknown mode $mode" ;;
esac
