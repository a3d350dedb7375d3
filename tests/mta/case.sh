# shellcheck shell=bash
# shellcheck source-path=SCRIPTDIR
# shellcheck disable=SC2034,SC2154 # variables set or read by the scripts that source this file
# Sourced by each MTA's test script, after ../init.sh: its start-up, what
# every case has, and the rest of the MTA tests' shell library:
#   packages.sh    the MTA's Debian packages, fetched and unpacked
#   namespaces.sh  the private namespaces it runs in
#   expect.sh      the checks of what the members and the poster got
#   mail_log.sh    the checks of quorvenal's lines in the mail log
#   dkim.sh        the signed posting and its verdicts
#   scenarios.sh   the cases every MTA runs, over the script's hooks
#   ../soak/soak.sh  the soak
#
# A test script sets
#   mta_name       its MTA's name, for messages
#   mta_packages   its MTA's Debian packages
#   mta_state      the directories where its MTA keeps configuration, queue
#                  and log: in the namespaces they hold only what the
#                  packages put there, whatever this machine's own MTA keeps
#   mta_variants   the words a case's name may begin with (VARIANT.CASE),
#                  left in $variant; may be empty
#   log            the MTA's log, in the namespaces
#   mta_readme_line  the README's line for the list under its MTA:
#                  $readme_line or $readme_exec_line
# defines set_up (the MTA's installation and configuration, run in the
# namespaces before each case, which is named in $mta_case_name),
# show_logs (run there at the end whatever the outcome; its failure fails
# a case that passed), the hooks of scenarios.sh and case_NAME for each
# case NAME of its own (a "." in NAME is "_" in the function's name), and
# ends with mta_main "$@":
#   SCRIPT fetch CACHE [FROM]               the fixture, once per build tree
#   SCRIPT CASE CACHE QUORVENAL PRELOAD     one case, in namespaces of its own
#   SCRIPT packages                         prints the MTA's packages
#   SCRIPT lines                            prints the alias line of the
#                                           list that its readme case runs
# PRELOAD is the refuse_alloc library, or "-" where the binary cannot take
# it (a sanitized build): the fault cases, named ...refused, ...readerror
# or ...kill..., are skipped then. SOAK_LIBRARY names the soak's fault
# library, for the kill cases and the soak; MODEL_FILTER the model of the
# filter (tests/model_filter.cpp), from which every case expects the
# filter's part of a copy; TESTMSG_SHIM, where set, the shim that lets
# opendkim-testmsg judge the DMARC cases' copies too.

mta_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# --- What every case has -----------------------------------------------------

# The list's X-Loop value, its mailer, and the lines of both forms.
xloop=list@example.org
mailer="/usr/sbin/sendmail -oi -f list-request list-redist"
filter="/usr/bin/quorvenal -x $xloop -r"
handoff="$filter -- $mailer"
stream="$filter | $mailer"
# The README's line for the list, the quotes inside as it writes them, and
# the same line less -k. Exim runs it as it is, without a shell, and would
# take "exec" for the program; Postfix (for the quotes) and sendmail run it
# with /bin/sh, behind "exec", so that a kill of quorvenal is the MTA's to
# see (their kill.exec cases). What README.md has as the lines for "list"
# in its alias file (read here, before a case hides /tmp, where a source
# tree may be), for expect_readme_line; tests/man/alias_lines_test.sh
# holds the other documents to the same lines.
list_id='List-Id: <list.example.org>'
readme_line="/usr/bin/quorvenal -k -x $xloop -r -A '$list_id' -- $mailer"
readme_exec_line="exec $readme_line"
unkept_line=${readme_line/ -k / }
readme_aliases=$(grep '^list: ' "$mta_dir/../../README.md" 2>/dev/null || true)
# The options of $filter and of the README's line, a word each, for the
# model.
filter_words=(-x "$xloop" -r)
readme_words=(-k -x "$xloop" -r -A "$list_id")
# In the namespaces: the posting, the preload library (readable by every
# user a pipe may run as) and the test's own files.
posting=/usr/share/quorvenal-test/posting.eml
dkim_copy=/usr/share/quorvenal-test/mta/dkim_copy.py
dns_server=/usr/share/quorvenal-test/dns/dns_server.py
testmsg_shim=/usr/lib/quorvenal-test/testmsg_shim.so
preload=/usr/lib/quorvenal-test/refuse_alloc.so
model_filter=/usr/lib/quorvenal-test/model_filter
work=/run/quorvenal-test
# The queries to a case's own DNS server (mta_dns), one a line.
dns_queries=$work/dns-queries
# All that the namespaces send to syslog (mta_syslog), which a machine's
# syslog daemon would write to its logs: quorvenal's lines, sendmail's,
# and those of the set-up's commands.
mail_log=$work/mail-log
# The first allocation quorvenal makes is the copy of the X-Loop value.
refuse_size=$((${#xloop} + 1))

# The words that make quorvenal fail with FAULT (refused, readerror)
# through /usr/bin/env, which execs without a shell. A read fails after
# $read_budget bytes, which each script sets to fall inside the header
# block as its MTA hands it over: the body may go by splice(2), which the
# library cannot fail.
fault_env() {
  case $1 in
  refused) echo "/usr/bin/env LD_PRELOAD=$preload REFUSE_ALLOC_SIZE=$refuse_size" ;;
  readerror) echo "/usr/bin/env LD_PRELOAD=$preload FAIL_READ_AFTER=$read_budget" ;;
  *) framework_failure "unknown fault $1" ;;
  esac
}
fault_diagnostic() { # what quorvenal says for FAULT
  case $1 in
  refused) echo "/usr/bin/quorvenal: malloc() failed!" ;;
  readerror) echo "/usr/bin/quorvenal: read() failed: Input/output error" ;;
  *) framework_failure "unknown fault $1" ;;
  esac
}

# From "on", every run of quorvenal is killed by SIGKILL just before it
# would run the mailer, its spool complete: the soak's fault library
# (tests/soak/faults.c), which /etc/ld.so.preload gives every process, and
# which acts in quorvenal alone; "off" ends it.
kill_quorvenal() { # on|off
  case $1 in
  on)
    soak_faults 100 /run/quorvenal-kills kill
    echo "$soak_library" >/etc/ld.so.preload
    ;;
  off) rm -f /etc/ld.so.preload ;;
  *) framework_failure "kill_quorvenal on|off" ;;
  esac
}

# --- A test script's start-up ------------------------------------------------

mta_main() {
  local script fresh=() d
  script=$(readlink -f "$0")
  case ${1:-} in
  --inside)
    shift
    mta_case "$@"
    exit 0
    ;;
  packages)
    printf '%s\n' "${mta_packages[@]}"
    exit 0
    ;;
  lines)
    printf 'list: "|%s"\n' "$mta_readme_line"
    exit 0
    ;;
  esac
  [ "$(id -u)" = 0 ] || skip "needs root: $mta_name runs from its packages in private namespaces"
  if [ "${1:-}" = fetch ]; then
    [ $# = 2 ] || [ $# = 3 ] || framework_failure "usage: $0 fetch CACHE [FROM]"
    mta_fetch "$2" "${3:-}" "${mta_packages[@]}"
    exit 0
  fi
  [ $# = 4 ] || framework_failure "usage: $0 fetch CACHE [FROM] | $0 CASE CACHE QUORVENAL PRELOAD"
  case $1 in
  *refused | *readerror | *kill*) [ "$4" != - ] || skip "a sanitized build cannot take the LD_PRELOAD library" ;;
  esac
  case $1 in
  *kill* | *soak) [ -f "${SOAK_LIBRARY:-}" ] || framework_failure "SOAK_LIBRARY names no fault library" ;;
  esac
  [ -x "${MODEL_FILTER:-}" ] || framework_failure "MODEL_FILTER names no model_filter"
  if [ ! -e "$2/root/.unpacked" ]; then
    [ ! -s "$2/unavailable" ] || skip "$(cat "$2/unavailable")"
    framework_failure "no $mta_name in $2: its fetch did not run"
  fi
  for d in "${mta_state[@]}" /var/mail; do
    fresh+=(--fresh "$d")
  done
  mta_enter --packages "$2/root" "${fresh[@]}" bash "$script" --inside "$1" "$2/root" "$3" "$4"
}

# In the namespaces: the files from the build tree, a private /tmp (which
# shows what quorvenal leaves there) and /home, a syslog of their own, the
# MTA, then the case.
mta_case() { # CASE ROOT QUORVENAL PRELOAD
  local name=$1 root=$2 quorvenal=$3 library=$4 v link
  mta_case_name=$1
  variant=
  for v in "${mta_variants[@]}"; do
    case $mta_case_name in "$v".*) variant=$v name=${mta_case_name#"$v".} ;; esac
  done
  name=case_${name//./_}
  declare -F "$name" >/dev/null || framework_failure "no case $mta_case_name in $0"
  # The files from the build tree first: /tmp, where a build tree may
  # live, is hidden next.
  install -m 755 "$quorvenal" /usr/bin/quorvenal
  [ "$library" = - ] || install -D -m 644 "$library" "$preload"
  install -D -m 755 "$MODEL_FILTER" "$model_filter"
  install -D -m 644 "$mta_dir/posting.eml" "$posting"
  install -D -m 644 "$mta_dir/dkim_copy.py" "$dkim_copy"
  install -D -m 644 "$mta_dir/../dkim/dkim_table.py" "${dkim_copy%/mta/*}/dkim/dkim_table.py"
  install -D -m 644 "$mta_dir/../dns/dns_server.py" "$dns_server"
  [ ! -f "${TESTMSG_SHIM:-}" ] || install -D -m 644 "$TESTMSG_SHIM" "$testmsg_shim"
  install -D -m 644 "$mta_dir/../soak/soak.py" "$soak_py"
  [ -z "${SOAK_LIBRARY:-}" ] || install -D -m 644 "$SOAK_LIBRARY" "$soak_library"
  # The commands that every MTA provides under the same names: those of
  # this machine's own MTA are taken away where the packages (ROOT) do not
  # replace them, as installing the MTA under test would (sendmail's
  # come from its set-up, through the alternatives system).
  for link in /usr/sbin/sendmail /usr/lib/sendmail /usr/bin/mailq /usr/bin/newaliases \
    /usr/sbin/newaliases /usr/sbin/runq; do
    [ -e "$root$link" ] || [ -L "$root$link" ] || rm -f "$link"
  done
  mount -t tmpfs -o mode=1777 mta-tmp /tmp
  mount -t tmpfs -o mode=755 mta-home /home
  mkdir -m 700 "$work"
  # The directory the case was started in may be under the /tmp now hidden.
  cd "$work" || framework_failure "cannot enter $work"
  mta_syslog "$mail_log" || framework_failure "no syslog in the namespaces"
  trap mta_finish EXIT
  set_up
  "$name"
  echo "PASS: $mta_case_name"
}

mta_finish() {
  local status=$?
  show_logs || [ "$status" != 0 ] || status=1
  exit "$status"
}

# shellcheck source=packages.sh
source "$mta_dir/packages.sh"
# shellcheck source=namespaces.sh
source "$mta_dir/namespaces.sh"
# shellcheck source=expect.sh
source "$mta_dir/expect.sh"
# shellcheck source=mail_log.sh
source "$mta_dir/mail_log.sh"
# shellcheck source=dkim.sh
source "$mta_dir/dkim.sh"
# shellcheck source=scenarios.sh
source "$mta_dir/scenarios.sh"
# shellcheck source=../soak/soak.sh
source "$mta_dir/../soak/soak.sh"
