# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # variables set or read by the scripts that source this file
# Sourced by the MTA tests, after ../init.sh: a real MTA from its Debian
# packages, run in private namespaces so that nothing on this machine
# changes.
#
#   mta_fetch CACHE PKG...   downloads PKG and those of its dependencies
#                            that this machine lacks into CACHE/debs and
#                            unpacks them into CACHE/root (once)
#   mta_enter CACHE CMD...   runs CMD in private mount, PID, network, UTS
#                            and IPC namespaces, with CACHE/root laid over
#                            /etc, /usr and /var and every change kept on a
#                            private tmpfs; only loopback is up, and a
#                            hostname set there stays there
#   mta_syslog FILE          (in the namespaces) gives them a private /dev
#                            whose /dev/log appends each message to FILE, so
#                            that an MTA's syslog lines can be read and none
#                            reaches this machine's log; the listener's PID
#                            is left in mta_syslog_pid
#   mta_main "$@"            the start-up of a test script (below)

# A failing command inside $(...) ends the substitution too.
shopt -s inherit_errexit

mta_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# --- Fetching ----------------------------------------------------------------

mta_missing() { # the packages of "$@" and their dependencies not installed here
  local queue=("$@") seen=" " p
  while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    case $seen in *" $p "*) continue ;; esac
    seen="$seen$p "
    dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && continue
    echo "$p"
    # The first of each set of alternatives, as apt would choose.
    mapfile -t -O "${#queue[@]}" queue < <(apt-cache depends --no-recommends --no-suggests \
      --no-conflicts --no-breaks --no-replaces --no-enhances "$p" |
      awk '/^ *\|?(Pre)?Depends:/ { if (!alt && $2 !~ /^</) print $2; alt = ($1 ~ /^\|/) }')
  done
}

mta_download() { # CACHE PKG...: the .debs into CACHE/debs
  local cache=$1
  shift
  # shellcheck disable=SC2046 # one word per package name
  (cd "$cache/debs" && apt-get download $(mta_missing "$@") >/dev/null 2>&1)
}

mta_fetch() {
  local cache=$1 deb
  shift
  [ -e "$cache/root/.unpacked" ] && return 0
  rm -rf "$cache"
  mkdir -p "$cache/debs" "$cache/root"
  # A machine can come with no package lists, or with lists that name
  # versions the archive no longer has: then they are renewed once.
  if ! apt-cache show "$@" >/dev/null 2>&1 || ! mta_download "$cache" "$@"; then
    apt-get update -qq >/dev/null 2>&1 || { echo "apt-get update failed" >&2; return 1; }
    rm -f "$cache"/debs/*.deb
    mta_download "$cache" "$@" || { echo "apt-get download $* failed" >&2; return 1; }
  fi
  for deb in "$cache"/debs/*.deb; do dpkg -x "$deb" "$cache/root"; done
  # With a merged /usr, /lib and the like are links into /usr.
  for d in bin sbin lib lib64; do
    if [ -d "$cache/root/$d" ] && [ -L "/$d" ]; then
      cp -a "$cache/root/$d/." "$cache/root/usr/$d/"
      rm -rf "${cache:?}/root/$d"
    fi
  done
  touch "$cache/root/.unpacked"
}

# --- The namespaces ----------------------------------------------------------

mta_enter() {
  local cache=$1 priv status=0
  shift
  # The private tmpfs is mounted on this directory in the namespace only;
  # the empty directory itself is removed once the namespace is gone.
  priv=$(mktemp -d)
  unshare --mount --pid --net --uts --ipc --fork --mount-proc --propagation private \
    bash -c "$(declare -f mta_inside); mta_inside \"\$@\"" mta_inside "$cache" "$priv" "$@" ||
    status=$?
  rmdir "$priv"
  return "$status"
}

# In the namespaces: the overlays, loopback, then the command. Should any
# of them fail, the command must not run: it would change the machine.
mta_inside() {
  local cache=$1 priv=$2 d
  shift 2
  broken() {
    echo "ERROR: mta_enter: $*" >&2
    exit 99
  }
  mount -t tmpfs -o mode=755 mta-private "$priv" || broken "cannot mount a tmpfs on $priv"
  # The packages' tree is copied in: an overlay refuses a lower layer that
  # lies inside the directory it covers, as a build tree under /var does.
  cp -a "$cache/root" "$priv/lower" || broken "cannot copy $cache/root"
  for d in etc usr var; do
    mkdir -p "$priv/upper/$d" "$priv/work/$d" "$priv/lower/$d"
    mount -t overlay overlay \
      -o "lowerdir=$priv/lower/$d:/$d,upperdir=$priv/upper/$d,workdir=$priv/work/$d" "/$d" ||
      broken "cannot lay the packages over /$d"
  done
  mount -t tmpfs -o mode=755 mta-run /run || broken "cannot mount a tmpfs on /run"
  ip link set lo up || broken "cannot bring up loopback"
  "$@"
}

# Runs "$@" until it succeeds, every 0.05 s for at most 30 s.
await() {
  local _
  for _ in $(seq 600); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

mta_syslog() {
  local log=$1 real n
  # The real /dev stays reachable under /run (private) while the new one
  # is laid over it, for the device nodes programs expect.
  real=$(mktemp -d /run/mta-dev.XXXXXX)
  mount --bind /dev "$real"
  mount -t tmpfs -o mode=755 mta-dev /dev
  for n in null zero full random urandom tty; do
    touch "/dev/$n"
    mount --bind "$real/$n" "/dev/$n"
  done
  umount "$real"
  rmdir "$real"
  ln -s /proc/self/fd /dev/fd
  ln -s fd/0 /dev/stdin
  ln -s fd/1 /dev/stdout
  ln -s fd/2 /dev/stderr
  mkdir /dev/shm /dev/pts
  mount -t tmpfs -o mode=1777 mta-shm /dev/shm
  : >"$log"
  # syslog(3) sends one datagram per message to /dev/log; each becomes
  # one line of FILE ("<priority>date tag[pid]: text"). The listener ends
  # with the PID namespace.
  perl -MIO::Socket::UNIX -e '
    my $log = IO::Socket::UNIX->new(Type => SOCK_DGRAM, Local => "/dev/log")
      or die "mta_syslog: /dev/log: $!\n";
    chmod 0666, "/dev/log";
    open(my $out, ">>", $ARGV[0]) or die "mta_syslog: $ARGV[0]: $!\n";
    $out->autoflush(1);
    while (defined $log->recv(my $message, 65536)) {
      $message =~ s/\n*\z/\n/;
      print $out $message;
    }' "$log" &
  # shellcheck disable=SC2034 # for the caller
  mta_syslog_pid=$!
  await test -S /dev/log || {
    echo "mta_syslog: no /dev/log" >&2
    return 1
  }
}

# --- A test script's start-up ------------------------------------------------
#
# A test script sets
#   mta_name       its MTA's name, for messages
#   mta_packages   its MTA's Debian packages
#   mta_variants   the words a case's name may begin with (VARIANT.CASE),
#                  left in $variant; may be empty
# defines set_up (the MTA's installation and configuration, run in the
# namespaces before each case), show_logs (run there at the end whatever
# the outcome; its failure fails a case that passed) and case_NAME for
# each case NAME (a "." in NAME is "_" in the function's name), and ends
# with mta_main "$@":
#   SCRIPT fetch CACHE                      the fixture, once per build tree
#   SCRIPT CASE CACHE QUORVENAL PRELOAD     one case, in namespaces of its own
# PRELOAD is the refuse_alloc library, or "-" where the binary cannot take
# it (a sanitized build): the fault cases, named ...refused or
# ...readerror, are skipped then.

mta_main() {
  local script
  script=$(readlink -f "$0")
  if [ "${1:-}" = --inside ]; then
    shift
    mta_case "$@"
    exit 0
  fi
  [ "$(id -u)" = 0 ] || skip "needs root: $mta_name runs from its packages in private namespaces"
  if [ "${1:-}" = fetch ]; then
    [ $# = 2 ] || framework_failure "usage: $0 fetch CACHE"
    mta_fetch "$2" "${mta_packages[@]}" || framework_failure "cannot fetch ${mta_packages[*]}"
    exit 0
  fi
  [ $# = 4 ] || framework_failure "usage: $0 fetch CACHE | $0 CASE CACHE QUORVENAL PRELOAD"
  case $1 in
  *refused | *readerror) [ "$4" != - ] || skip "a sanitized build cannot take the LD_PRELOAD library" ;;
  esac
  [ -e "$2/root/.unpacked" ] || framework_failure "no $mta_name in $2: its fetch did not run"
  mta_enter "$2" bash "$script" --inside "$1" "$3" "$4"
}

# In the namespaces: the files from the build tree, a private /tmp (which
# shows what quorvenal leaves there) and /home, the MTA, then the case.
mta_case() { # CASE QUORVENAL PRELOAD
  local case=$1 name=$1 v
  variant=
  for v in "${mta_variants[@]}"; do
    case $case in "$v".*) variant=$v name=${case#"$v".} ;; esac
  done
  name=case_${name//./_}
  declare -F "$name" >/dev/null || framework_failure "no case $case in $0"
  # The files from the build tree first: /tmp, where a build tree may
  # live, is hidden next.
  install -m 755 "$2" /usr/bin/quorvenal
  [ "$3" = - ] || install -D -m 644 "$3" "$preload"
  install -D -m 644 "$mta_dir/posting.eml" "$posting"
  mount -t tmpfs -o mode=1777 mta-tmp /tmp
  mount -t tmpfs -o mode=755 mta-home /home
  mkdir -m 700 "$work"
  trap mta_finish EXIT
  set_up
  "$name"
  echo "PASS: $case"
}

mta_finish() {
  local status=$?
  show_logs || [ "$status" != 0 ] || status=1
  exit "$status"
}

# --- What every case has -----------------------------------------------------

# The list's X-Loop value, its mailer, and the lines of both forms.
xloop=list@example.org
mailer="/usr/sbin/sendmail -oi -f list-request list-redist"
filter="/usr/bin/quorvenal -x $xloop -r"
handoff="$filter -- $mailer"
stream="$filter | $mailer"
# In the namespaces: the posting, the preload library (readable by every
# user a pipe may run as) and the test's own files.
posting=/usr/share/quorvenal-test/posting.eml
preload=/usr/lib/quorvenal-test/refuse_alloc.so
work=/run/quorvenal-test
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

# The hand-off's temporary file has no name, or loses it at once: nothing
# may be left.
expect_tmp_empty() {
  [ -z "$(ls -A /tmp)" ] || fail "left in /tmp: $(ls -lA /tmp)"
}

# The header block of a member's clean copy: LINE... (what the MTA puts
# above the message, one or more lines each), then what quorvenal -x
# list@example.org -r leaves of the posting's.
expected_clean_headers() {
  [ $# = 0 ] || printf '%s\n' "$@"
  cat <<EOF
From: Poster <poster@example.org>
To: list@example.org
Subject: Minutes
Date: Tue, 22 Dec 2026 09:13:55 +0000
Message-ID: <minutes.1@example.org>
X-Loop: $xloop
Precedence: bulk

EOF
}
