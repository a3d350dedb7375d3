#!/bin/sh
# Checks the manual page.
# Usage: man_page_test.sh lint PAGE
#        man_page_test.sh options PAGE PROGRAM_SOURCE
#   lint     mandoc's linter finds nothing at level "warning" or above
#   options  every option word the program compares its arguments with
#            is shown in the rendered page
# Exits 77 (skipped) only when mandoc is not installed.
set -eu

mode=$1 page=$2
if ! command -v mandoc >/dev/null; then
  echo "SKIP: mandoc is not installed (Debian package mandoc)"
  exit 77
fi
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case $mode in
lint)
  out=$(mandoc -T lint -W warning "$page" 2>&1) || fail "mandoc -T lint -W warning:
$out"
  [ -z "$out" ] || fail "mandoc -T lint -W warning:
$out"
  echo "PASS: mandoc -T lint -W warning reports nothing"
  ;;
options)
  source=$3
  # The options as the program knows them: the words scan_options
  # compares with.
  opts=$(grep -o 'strcmp(word, "-[^"]*")' "$source" | sed 's/.*"\(-[^"]*\)")/\1/' | sort -u)
  for known in -h --help -r --reply-to -x --xloop; do
    printf '%s\n' "$opts" | grep -qx -- "$known" || fail "option $known not found in $source"
  done
  text=$(mandoc -T ascii "$page" | sed "s/.\x08//g")
  for opt in $opts; do
    printf '%s\n' "$text" | grep -qE -- "(^|[^-[:alnum:]])$opt([^-[:alnum:]]|\$)" ||
      fail "option $opt is not in the manual page"
    echo "ok: $opt"
  done
  ;;
*) fail "unknown mode $mode" ;;
esac
