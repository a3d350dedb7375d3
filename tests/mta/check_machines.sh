#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# The MTA tests of a build tree on machines unlike this one, each made in
# private namespaces (tests/mta/namespaces.sh) over this machine, so that nothing
# here changes, the build tree's fetched packages included: the tests see
# empty caches and fetch again (or fail to). Run as root, by hand, after
# tools/run-tests, which fetched the packages the admin's server has.
#
# Usage: tests/mta/check_machines.sh [--command CMD] BUILD [CHECK...]
# (default: every CHECK; --command: the shell command CMD runs on each
# machine instead of the MTA tests, for instance .ci/run, and must succeed)
#   admin-exim, admin-postfix, admin-sendmail
#            a list admin's server: that MTA installed from its packages as
#            apt leaves it (dpkg's database says so), its system users made,
#            and the admin's own configuration, queue, log and mailboxes
#            there, and a syslog daemon at /dev/log; every MTA test must
#            pass, without apt-get update, and write nothing to that log
#   offline  no network and no package cached: every MTA test is skipped,
#            with the reason, and none fails
#   offline-cached
#            no network, but the packages are there from an earlier fetch:
#            every MTA test passes
#   nolists  no package lists: the first fetch renews them, once for all
#            three, and every MTA test passes
#   offline-nolists
#            neither: every MTA test is skipped, with the reason
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../init.sh
source "$here/../init.sh"
# shellcheck source=namespaces.sh
source "$here/namespaces.sh"
# shellcheck source=packages.sh
source "$here/packages.sh"
# shellcheck source=../../tools/lib.sh
source "$here/../../tools/lib.sh"

mtas=(exim postfix sendmail)

# --- On the machine made for the check ----------------------------------------

# An MTA's packages, as the build's fetch has them (CACHE), installed as
# apt would have: the files of those not installed here, and dpkg's record
# of them. Only /etc, /usr and /var are overlaid: the files are unpacked
# aside first, and a package with files elsewhere (/lib being /usr/lib
# here) stops the check.
install_mta() {
  local cache=$1 file name deb stage d
  while read -r file _ name; do
    name=${name%%=*}
    ! dpkg-query -W -f '${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' || continue
    deb=$cache/debs/$file
    stage=$work/stage
    rm -rf "$stage"
    dpkg -x "$deb" "$stage"
    for d in bin sbin lib lib64; do
      if [ -d "$stage/$d" ] && [ -L "/$d" ]; then
        mkdir -p "$stage/usr/$d"
        cp -a "$stage/$d/." "$stage/usr/$d/"
        rm -rf "${stage:?}/$d"
      fi
    done
    for d in "$stage"/* "$stage"/.[!.]*; do
      case ${d#"$stage"/} in
      etc | usr | var | '*' | '.[!.]*') ;;
      *) framework_failure "$file has files outside /etc, /usr and /var: $d" ;;
      esac
    done
    cp -a "$stage/." /
    { echo && dpkg-deb -f "$deb" | sed '1a Status: install ok installed'; } >>/var/lib/dpkg/status
    # and the list of its files, as dpkg keeps it
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" != same ] || name=$name:$(dpkg-deb -f "$deb" Architecture)
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||; s|^$|/.|' >"/var/lib/dpkg/info/$name.list"
  done <"$cache/list"
}

# What a list admin's server has besides: the MTA's users, its admin's
# configuration, queue and log, and mail in the mailbox of Debian's user
# "list", each of which the tests must not see.
admin_exim() {
  adduser --system --group --quiet --home /var/spool/exim4 --no-create-home \
    --disabled-login --force-badname Debian-exim
  # Exim takes this file, where there is one, instead of Debian's.
  printf 'primary_hostname = admin.example.net\nbegin routers\nbegin transports\n' >/etc/exim4/exim4.conf
  mkdir -p /var/log/exim4 /var/spool/exim4/input
  echo "2026-01-01 00:00:00 1admin-000001-AB <= someone@example.net U=someone P=local S=400" >/var/log/exim4/mainlog
  printf '1admin-000001-AB-H\nsomeone 1000 1000\n<someone@example.net>\n' >/var/spool/exim4/input/1admin-000001-AB-H
  printf '1admin-000001-AB-D\nqueued\n' >/var/spool/exim4/input/1admin-000001-AB-D
}
admin_postfix() {
  addgroup --system postfix >/dev/null
  adduser --system --home /var/spool/postfix --no-create-home --disabled-password \
    --ingroup postfix postfix >/dev/null
  addgroup --system postdrop >/dev/null
  cp /usr/share/postfix/main.cf.debian /etc/postfix/main.cf
  echo "Dec 25 00:00:00 admin postfix/local[1]: 1A2B3C: to=<list@example.org>, relay=local, status=sent (delivered to command: /usr/bin/quorvenal -x list@example.org -r -- /usr/sbin/sendmail -oi -f list-request list-redist)" >/var/log/postfix.log
}
admin_sendmail() {
  sendmail_users_and_commands
  printf '%s\n' "FEATURE(\`smrsh')dnl" >/etc/mail/sendmail.mc
  mkdir -p /var/spool/mqueue
  printf 'V8\nTadmin\nSsomeone@example.net\nRPFD:<list@example.org>\n.\n' >/var/spool/mqueue/qf5AdminQ000001
  echo queued >/var/spool/mqueue/df5AdminQ000001
}
admin_mailboxes() {
  mkdir -p /var/mail
  printf 'From someone@example.net Thu Jan  1 00:00:00 2026\nSubject: for list\n\nqueued\n' >/var/mail/list
  chown list:mail /var/mail/list
}

no_lists() { # the machine has never run apt-get update
  mount -t tmpfs -o mode=755 check-lists /var/lib/apt/lists
  mkdir -m 700 /var/lib/apt/lists/partial
}

# BUILD's caches of MTA packages, empty (with "debs": holding only the
# packages the build fetched, nothing unpacked).
empty_caches() {
  local build=$1 keep=${2:-} mta cache
  for mta in "${mtas[@]}"; do
    cache=$build/tests/mta/$mta-cache
    [ "$keep" != debs ] || cp -a "$cache/debs" "$work/$mta-debs"
    mkdir -p "$cache"
    mount -t tmpfs -o mode=755 check-cache "$cache"
    [ "$keep" != debs ] || cp -a "$work/$mta-debs" "$cache/debs"
  done
}

# The MTA tests of BUILD on this machine, from empty caches (empty_caches):
# the counts of passed, failed and skipped tests as "P F S", their report
# on the side; with --command, CMD instead, which must succeed.
run_mta_tests() {
  local build=$1 start=$SECONDS
  empty_caches "$@"
  if [ -n "$command" ]; then
    bash -c "$command" >&2 || fail "$check: $command failed"
    echo "--command"
    return 0
  fi
  run_ctest "$build" -R '^mta\.' -j8 >/dev/null || true
  test_report "$build" "$check" "$start" >"$work/report"
  sed 's/^/  /' "$work/report" >&2
  sed -n 's/^== .*: \([0-9]*\) passed, \([0-9]*\) failed, \([0-9]*\) skipped .*/\1 \2 \3/p' "$work/report"
}

expect_counts() { # EXPECTED GOT: "P F S" each
  [ -z "$command" ] || return 0
  [ "$1" = "$2" ] || fail "$check: passed, failed, skipped: $2, not $1"
}

expect_skips() { # N REASON: so many tests skipped for REASON (an extended regular expression)
  local n
  [ -z "$command" ] || return 0
  n=$(grep -cE "^SKIP mta\.[^ ]+: $2\$" "$work/report" || true)
  [ "$n" = "$1" ] || fail "$check: $n tests skipped for \"$2\", not $1"
}

expect_updates() { # N: so many fetches ran apt-get update
  local n
  n=$(find "$build"/tests/mta/*-cache -maxdepth 1 -name update.log | wc -l)
  [ "$n" = "$1" ] || fail "$check: $n fetches ran apt-get update, not $1"
}

inside() {
  local counts total
  check=$1 build=$2 command=$3
  work=$(mktemp -d /run/check.XXXXXX)
  total=$(ctest --test-dir "$build" -N -R '^mta\.' | sed -n 's/^Total Tests: //p')
  case $check in
  admin-*)
    local mta=${check#admin-}
    # The packages as the build fetched them, copied before the caches
    # are hidden.
    cp -a "$build/tests/mta/$mta-cache" "$work/$mta"
    install_mta "$work/$mta"
    "admin_$mta"
    admin_mailboxes
    # The server's own log, which the tests' quorvenal, MTA and set-up
    # (useradd, runuser) must leave alone.
    mta_syslog "$work/machine-log"
    local package
    for package in $(bash "$here/${mta}_test.sh" packages); do
      [ "$(dpkg-query -W -f '${Status}' "$package")" = "install ok installed" ] ||
        framework_failure "$package is not installed on the admin's server"
    done
    counts=$(run_mta_tests "$build")
    expect_counts "$total 0 0" "$counts"
    expect_updates 0
    mta_syslog_flush
    if grep -qv ' settle: mark ' "$work/machine-log"; then
      fail "$check: the tests wrote to the machine's log: $(cat "$work/machine-log")"
    fi
    # (A command may not fetch that MTA's packages at all.)
    if [ -z "$command" ] || [ -e "$build/tests/mta/$mta-cache/list" ]; then
      for package in $(bash "$here/${mta}_test.sh" packages); do
        awk -v p="$package=" 'index($3, p) == 1 { found = 1 } END { exit !found }' "$build/tests/mta/$mta-cache/list" ||
          fail "$check: the fetch left out the installed $package"
      done
    fi
    ;;
  offline)
    counts=$(run_mta_tests "$build")
    expect_counts "0 0 $total" "$counts"
    expect_skips "$total" 'no network \(apt: .*\), and [0-9]+ of the [0-9]+ packages are in no cache here'
    ;;
  offline-cached)
    counts=$(run_mta_tests "$build" debs)
    expect_counts "$total 0 0" "$counts"
    ;;
  nolists)
    no_lists
    counts=$(run_mta_tests "$build")
    expect_counts "$total 0 0" "$counts"
    expect_updates 1
    ;;
  offline-nolists)
    no_lists
    counts=$(run_mta_tests "$build")
    expect_counts "0 0 $total" "$counts"
    expect_skips "$total" 'no network \(apt: .*\) to renew the package lists'
    ;;
  *) framework_failure "unknown check $check" ;;
  esac
  echo "PASS: $check${command:+ ($command)}"
}

# --- Here ----------------------------------------------------------------------

if [ "${1:-}" = --inside ]; then
  shift
  inside "$@"
  exit 0
fi
[ "$(id -u)" = 0 ] || skip "needs root for the namespaces"
command=
if [ "${1:-}" = --command ]; then
  command=$2
  shift 2
fi
[ $# -ge 1 ] || framework_failure "usage: $0 [--command CMD] BUILD [CHECK...]"
build=$(readlink -f "$1")
shift
[ $# -gt 0 ] || set -- admin-exim admin-postfix admin-sendmail offline offline-cached nolists offline-nolists
for mta in "${mtas[@]}"; do
  [ -e "$build/tests/mta/$mta-cache/root/.unpacked" ] ||
    framework_failure "no $mta packages fetched in $build: run its tests first"
done
for check; do
  echo "== $check"
  case $check in
  offline*) mta_enter bash "$here/check_machines.sh" --inside "$check" "$build" "$command" ;;
  *) mta_enter --network bash "$here/check_machines.sh" --inside "$check" "$build" "$command" ;;
  esac
done
