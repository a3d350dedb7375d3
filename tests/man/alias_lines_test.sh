#!/bin/bash
# The list's alias lines that the documents give are those the MTA tests
# run, so that a line edited in one place only fails here.
# Usage: alias_lines_test.sh SOURCE_DIR
#
# "tests/mta/MTA_test.sh lines" prints the line for "list" that the readme
# case of MTA runs (tests/mta/case.sh: readme_line for Exim,
# readme_exec_line for Postfix and sendmail). Held to them:
#   README.md, man/quorvenal.1 and man/quorvenal-mta.7 (as mandoc renders
#   them)  every line for "list" that hands a posting to quorvenal (it
#            names quorvenal and has " -- ") is one of them, and each of
#            them is there
#   examples/aliases-exim, examples/aliases-postfix-sendmail
#            the line for "list" is that of the MTAs the name gives
#   quorvenal-mta(7)'s smrsh script
#            its line is sendmail's command, without 'list: "|' and '"'
#   tools/run-example
#            its line is the Postfix and sendmail command as its shell runs
#            it, with build/quorvenal for /usr/bin/quorvenal and
#            "/bin/cat <examples/message.eml" for the mailer's words
# These are the only substitutions. The list's names (list, list-redist,
# list-request), its domain (example.org) and the paths
# (/usr/bin/quorvenal, /usr/sbin/sendmail) are the same in the documents
# and the MTA tests, and are compared as they are.
# The MTA tests must run the lines, too: tests/mta/CMakeLists.txt names
# the readme case of each MTA (of both Exim variants), and the kill.exec
# case of Postfix and sendmail, which shows what "exec" is for.
# Skipped (77) only when mandoc is not installed.
# shellcheck source=tests/init.sh
source "$(dirname "$0")/../init.sh"

src=$1
command -v mandoc >/dev/null || skip "mandoc is not installed (Debian package mandoc)"

declare -A line_of
for mta in exim postfix sendmail; do
  line_of[$mta]=$(bash "$src/tests/mta/${mta}_test.sh" lines) ||
    framework_failure "tests/mta/${mta}_test.sh lines failed"
  [[ ${line_of[$mta]} == 'list: "|'*'"' ]] || framework_failure "$mta's line is no alias line: ${line_of[$mta]}"
  echo "$mta runs: ${line_of[$mta]}"
done
mta_lines=$(printf '%s\n' "${line_of[@]}" | sort -u)

# The lines of a document as a reader sees them, without leading blanks.
text_of() {
  case $1 in
  *.[1-9]) mandoc -T ascii -O width=1000 "$1" | sed 's/.\x08//g; s/^[[:space:]]*//' ;;
  *) cat "$1" ;;
  esac
}

# The lines for "list" in the text on standard input that hand a posting
# to quorvenal, one each, sorted.
handoff_lines() {
  grep -E '^list: "\|.*quorvenal.* -- ' | sort -u || true
}

for doc in README.md man/quorvenal.1 man/quorvenal-mta.7; do
  found=$(text_of "$src/$doc" | handoff_lines)
  [ "$found" = "$mta_lines" ] || fail "$doc shows the lines
${found:-(none)}
where the MTA tests run
$mta_lines"
  echo "ok: $doc shows each line the MTA tests run, and no other"
done

expect_example() { # FILE MTA...
  local file=$1 found mta
  shift
  found=$(grep '^list: ' "$src/$file" || true)
  for mta; do
    [ "$found" = "${line_of[$mta]}" ] || fail "$file has
${found:-(none)}
where the $mta tests run
${line_of[$mta]}"
  done
  echo "ok: $file has the line of $*"
}
expect_example examples/aliases-exim exim
expect_example examples/aliases-postfix-sendmail postfix sendmail

# The command inside an alias line.
command_of() {
  local line=${1#'list: "|'}
  echo "${line%'"'}"
}

smrsh=$(text_of "$src/man/quorvenal-mta.7" | grep -E '^exec .*quorvenal' || true)
[ "$smrsh" = "$(command_of "${line_of[sendmail]}")" ] || fail "quorvenal-mta(7)'s smrsh script has
${smrsh:-(none)}
where the sendmail tests run
$(command_of "${line_of[sendmail]}")"
echo "ok: the smrsh script runs sendmail's line"

for mta in postfix sendmail; do
  cmd=$(command_of "${line_of[$mta]}")
  dry=${cmd/\/usr\/bin\/quorvenal/build/quorvenal}
  dry="${dry% -- *} -- /bin/cat <examples/message.eml"
  found=$(grep -E '^exec .*quorvenal' "$src/tools/run-example" || true)
  [ "$found" = "$dry" ] || fail "tools/run-example runs
${found:-(none)}
where the $mta line makes
$dry"
done
echo "ok: tools/run-example runs the Postfix and sendmail line as a dry run"

# The cases that run the lines, as tests/mta/CMakeLists.txt names them.
cases_of() { # MTA: its cases, one a line
  awk -v mta="$1" '
    $0 ~ "^add_mta_tests\\(" mta "$" { inside = 1; next }
    inside { sub(/\)$/, "", $NF); for (i = 1; i <= NF; i++) print $i; if ($0 ~ /\)/ || /^$/) inside = 0 }
  ' "$src/tests/mta/CMakeLists.txt"
}
cases=$(cases_of exim)
for c in address_pipe.readme use_shell.readme; do
  grep -qx "$c" <<<"$cases" || fail "tests/mta/CMakeLists.txt runs no exim case $c"
done
for mta in postfix sendmail; do
  cases=$(cases_of $mta)
  for c in readme kill.exec; do
    grep -qx "$c" <<<"$cases" || fail "tests/mta/CMakeLists.txt runs no $mta case $c"
  done
done
echo "PASS: every document gives the lines the MTA tests run"
