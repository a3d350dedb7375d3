# shellcheck shell=bash
# shellcheck source-path=SCRIPTDIR
# shellcheck disable=SC2034,SC2154 # variables set or read by the scripts that source this file
# Sourced by the MTA tests, after ../init.sh: a real MTA from its Debian
# packages, run in private namespaces so that nothing on this machine
# changes, whichever MTA this machine runs itself.
#
#   mta_fetch CACHE FROM PKG...
#                            the packages PKG and all they need but the base
#                            system into CACHE/debs, taken from FROM (another
#                            build tree's CACHE/debs, or "") or apt's own
#                            cache where there, downloaded otherwise, and
#                            unpacked into CACHE/root (once); skipped, with
#                            the reason in CACHE/unavailable, where this
#                            machine has no network to get them
#   mta_enter [--packages ROOT] [--fresh DIR]... [--network] CMD...
#                            runs CMD in private mount, PID, network, UTS
#                            and IPC namespaces, with ROOT laid over /etc,
#                            /usr and /var and every change kept on a private
#                            tmpfs; each DIR holds only what ROOT has there;
#                            only loopback is up (--network: this machine's
#                            network), and a hostname set there stays there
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

# The installed packages of the base system: those that are essential or
# required, and what they need. Every Debian has them, and every program
# in the namespaces runs with them: they are this machine's own, never
# replaced by a copy from the archive.
mta_base() {
  dpkg-query -W -f '${db:Status-Abbrev}\t${Package}\t${Essential}\t${Priority}\t${Pre-Depends}, ${Depends}\t${Provides}\n' |
    awk -F '\t' '
      # group[i]: the names in the i-th "a (>= 1) | b:any" of LIST
      function groups(list, group,    part, alt, n, m, i, j, name) {
        n = split(list, part, ",")
        for (i = 1; i <= n; i++) {
          group[i] = ""
          m = split(part[i], alt, "|")
          for (j = 1; j <= m; j++) {
            name = alt[j]
            sub(/\(.*/, "", name)
            gsub(/[ \t]/, "", name)
            sub(/:.*/, "", name)
            if (name != "") group[i] = group[i] " " name
          }
        }
        return n
      }
      $1 !~ /^ii/ { next }
      {
        installed[$2] = 1
        needs[$2] = $5
        if ($3 == "yes" || $4 == "required") queue[++tail] = $2
        n = groups($6, provided)
        for (i = 1; i <= n; i++) providers[substr(provided[i], 2)] = providers[substr(provided[i], 2)] " " $2
      }
      END {
        for (head = 1; head <= tail; head++) {
          p = queue[head]
          if (p in base) continue
          base[p] = 1
          print p
          n = groups(needs[p], group)
          for (i = 1; i <= n; i++) {
            m = split(group[i] providers_of(group[i]), alt, " ")
            for (j = 1; j <= m; j++) if (alt[j] in installed) queue[++tail] = alt[j]
          }
        }
      }
      function providers_of(names,    name, n, i, out) {
        n = split(names, name, " ")
        out = ""
        for (i = 1; i <= n; i++) out = out providers[name[i]]
        return out
      }'
}

# PKG and what it needs (Depends, Pre-Depends), one name a line, less the
# base system: from each set of alternatives that the base system does not
# already satisfy, the first real package, as apt chooses (for a virtual
# one, its first provider). What this machine has installed besides counts
# for nothing: an MTA installed here must be fetched like any other, and
# its libraries too, as the archive has them for that MTA.
mta_closure() {
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "$@" 2>/dev/null |
    awk -v wanted="$*" -v base="$(mta_base)" '
      function close_group() {
        if (members != "") deps[pkg] = deps[pkg] "," members
        members = ""
      }
      BEGIN {
        n = split(base, b, "\n")
        for (i = 1; i <= n; i++) isbase[b[i]] = 1
      }
      /^[^ ]/ { close_group(); pkg = $1; next }
      /^ *\|?(Pre)?Depends: / {
        if (!open) close_group()
        open = ($1 ~ /^\|/)
        name = $2
        virtual = (name ~ /^</)
        gsub(/[<>]/, "", name)
        sub(/:any$/, "", name)
        members = members " " (virtual ? "<" : "") name
        next
      }
      /^    [^ ]/ { members = members " " $1; next }   # a provider of the virtual one above
      END {
        close_group()
        tail = split(wanted, queue, " ")
        for (head = 1; head <= tail; head++) {
          p = queue[head]
          if (p in chosen) continue
          chosen[p] = 1
          print p
          ng = split(deps[p], group, ",")
          for (i = 2; i <= ng; i++) {
            nm = split(group[i], member, " ")
            pick = ""
            satisfied = 0
            for (j = 1; j <= nm; j++) {
              name = member[j]
              sub(/^</, "", name)
              if (name in isbase) satisfied = 1
              else if (pick == "" && member[j] !~ /^</) pick = name
            }
            if (!satisfied && pick != "") queue[++tail] = pick
          }
        }
      }'
}

# The reason why the archive could not be reached, from apt's messages in
# FILE; nothing when apt failed for another reason.
mta_unreachable() {
  grep -m 1 -oE "(Temporary failure resolving|Could not resolve|Could not connect|Unable to connect|Connection failed|Connection timed out|Network is unreachable|No route to host).*" "$1"
}

# This machine cannot have the packages: the fixture and each case skip,
# with REASON.
mta_unavailable() { # CACHE REASON
  echo "$2" >"$1/unavailable"
  skip "$2"
}

# The package lists renewed, once for all fetches that find them missing or
# stale at the same time (the fixtures of one ctest run, or of other build
# trees); not at all if another renewed them since this fetch began.
mta_update() { # CACHE
  local cache=$1 status=0
  (
    flock 9
    if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -type f ! -name lock -newer "$cache/started")" ]; then
      apt-get update -q --error-on=any >"$cache/update.log" 2>&1
    fi
  ) 9>>/var/lib/apt/lists/lock || status=$?
  [ "$status" = 0 ] && return 0
  if mta_unreachable "$cache/update.log" >/dev/null; then
    mta_unavailable "$cache" "no network (apt: $(mta_unreachable "$cache/update.log")) to renew the package lists"
  fi
  cat "$cache/update.log" >&2
  framework_failure "apt-get update failed"
}

# CACHE/list: "FILE SHA256 NAME=VERSION" for every package to unpack.
mta_list() { # CACHE PKG...
  local cache=$1
  shift
  # shellcheck disable=SC2046 # one word per package name
  apt-get download --print-uris $(mta_closure "$@") >"$cache/uris" 2>"$cache/apt.log" || return 1
  # 'URI' NAME_VERSION_ARCH.deb SIZE SHA256:SUM, an epoch's ":" as "%3a"
  awk '$4 ~ /^SHA256:[0-9a-f]+$/ && split($2, part, "_") == 3 {
      version = part[2]
      sub(/%3a/, ":", version)
      print $2, substr($4, 8), part[1] "=" version
      next
    }
    { bad = 1 }
    END { exit bad }' "$cache/uris" >"$cache/list" ||
    framework_failure "apt-get download --print-uris printed what is not a package: $(cat "$cache/uris")"
}

# Each package of CACHE/list that CACHE/debs, FROM or apt's own cache has
# with the checksum the package lists give is kept or copied; the others
# are downloaded; mta_missing says how many.
mta_download() { # CACHE FROM
  local cache=$1 file sum version dir dirs=("$1/debs") wanted=()
  [ -z "$2" ] || dirs+=("$2")
  dirs+=(/var/cache/apt/archives)
  while read -r file sum version; do
    for dir in "${dirs[@]}"; do
      if [ -f "$dir/$file" ] && [ "$(sha256sum <"$dir/$file")" = "$sum  -" ]; then
        [ "$dir" = "$cache/debs" ] || cp "$dir/$file" "$cache/debs/"
        continue 2
      fi
    done
    wanted+=("$version")
  done <"$cache/list"
  mta_missing=${#wanted[@]}
  [ ${#wanted[@]} = 0 ] || (cd "$cache/debs" && apt-get download "${wanted[@]}") >"$cache/apt.log" 2>&1
}

mta_fetch() {
  local cache=$1 from=$2 file d
  local -A listed
  shift 2
  [ "$(cat "$cache/root/.unpacked" 2>/dev/null)" = "$*" ] && return 0
  mkdir -p "$cache/debs"
  rm -rf "$cache/root" "$cache/unavailable"
  touch "$cache/started"
  # Lists that are missing, or that name versions the archive no longer
  # has, are renewed; then the packages are looked for once more.
  if ! mta_list "$cache" "$@"; then
    mta_update "$cache"
    mta_list "$cache" "$@" ||
      mta_unavailable "$cache" "the package lists have no $*: $(grep -m 1 '^E: ' "$cache/apt.log")"
  fi
  if ! mta_download "$cache" "$from"; then
    if grep -q ' 404 ' "$cache/apt.log"; then
      mta_update "$cache"
      mta_list "$cache" "$@" || framework_failure "the renewed lists lack $*: $(cat "$cache/apt.log")"
      mta_download "$cache" "$from" || framework_failure "apt-get download failed: $(cat "$cache/apt.log")"
    elif mta_unreachable "$cache/apt.log" >/dev/null; then
      mta_unavailable "$cache" "no network (apt: $(mta_unreachable "$cache/apt.log")), and $mta_missing of the $(grep -c . "$cache/list") packages are in no cache here"
    else
      framework_failure "apt-get download failed: $(cat "$cache/apt.log")"
    fi
  fi
  mkdir "$cache/root"
  while read -r file _; do
    listed[$file]=1
    dpkg -x "$cache/debs/$file" "$cache/root" || framework_failure "dpkg -x $file failed"
  done <"$cache/list"
  # Only the packages of the list stay, not those of earlier versions.
  for file in "$cache"/debs/*.deb; do
    [ -n "${listed[${file##*/}]:-}" ] || rm -f "$file"
  done
  # With a merged /usr, /lib and the like are links into /usr.
  for d in bin sbin lib lib64; do
    if [ -d "$cache/root/$d" ] && [ -L "/$d" ]; then
      cp -a "$cache/root/$d/." "$cache/root/usr/$d/"
      rm -rf "${cache:?}/root/$d"
    fi
  done
  echo "$*" >"$cache/root/.unpacked"
}

# --- The namespaces ----------------------------------------------------------

mta_enter() {
  local root=- network=private fresh=() namespaces=(--mount --pid --uts --ipc) priv status=0
  while :; do
    case $1 in
    --packages) root=$(readlink -f "$2") && shift 2 ;;
    --fresh) fresh+=("$2") && shift 2 ;;
    --network) network=shared && shift ;;
    *) break ;;
    esac
  done
  [ "$network" = shared ] || namespaces+=(--net)
  # The private tmpfs is mounted on this directory in the namespace only;
  # the empty directory itself is removed once the namespace is gone.
  priv=$(mktemp -d)
  unshare "${namespaces[@]}" --fork --mount-proc --propagation private \
    bash -c "$(declare -f mta_inside); mta_inside \"\$@\"" mta_inside "$priv" "$root" "$network" "${fresh[@]}" -- "$@" ||
    status=$?
  rmdir "$priv"
  return "$status"
}

# In the namespaces: the overlays, the fresh directories, loopback, then
# the command. Should any of them fail, the command must not run: it would
# change the machine.
mta_inside() {
  local priv=$1 root=$2 network=$3 fresh=() lower='' d layers owner mode
  shift 3
  while [ "$1" != -- ]; do
    fresh+=("$1")
    shift
  done
  shift
  broken() {
    echo "ERROR: mta_enter: $*" >&2
    exit 99
  }
  mount -t tmpfs -o mode=755 mta-private "$priv" || broken "cannot mount a tmpfs on $priv"
  if [ "$root" != - ]; then
    lower=$root
    # An overlay refuses a lower layer that lies inside the directory it
    # covers, as a build tree under /var does: then it takes a copy.
    case $root/ in
    /etc/* | /usr/* | /var/*)
      cp -a "$root" "$priv/lower" || broken "cannot copy $root"
      lower=$priv/lower
      ;;
    esac
  fi
  for d in etc usr var; do
    mkdir -p "$priv/upper/$d" "$priv/work/$d"
    layers=/$d
    [ -z "$lower" ] || [ ! -d "$lower/$d" ] || layers=$lower/$d:/$d
    mount -t overlay overlay -o "lowerdir=$layers,upperdir=$priv/upper/$d,workdir=$priv/work/$d" "/$d" ||
      broken "cannot lay the packages over /$d"
  done
  # What this machine keeps there (its own MTA's configuration, queue and
  # log, its users' mail) is hidden: a tmpfs with the packages' files alone,
  # owned and with the mode the directory has.
  for d in "${fresh[@]}"; do
    mkdir -p "$d" || broken "cannot make $d"
    owner=$(stat -c %u:%g "$d")
    mode=$(stat -c %a "$d")
    mount -t tmpfs -o mode=755 mta-fresh "$d" || broken "cannot mount a tmpfs on $d"
    chown "$owner" "$d" || broken "cannot give $d its owner"
    chmod "$mode" "$d" || broken "cannot give $d its mode"
    if [ -n "$lower" ] && [ -d "$lower$d" ]; then
      cp -a "$lower$d/." "$d/" || broken "cannot copy the packages' $d"
    fi
  done
  mount -t tmpfs -o mode=755 mta-run /run || broken "cannot mount a tmpfs on /run"
  [ "$network" = shared ] || ip link set lo up || broken "cannot bring up loopback"
  "$@"
}

# The processes in the namespaces but the first, this script and PID...,
# one PID a line: what is still at work.
other_processes() { # PID...
  local pid stat
  for stat in /proc/[0-9]*/stat; do
    pid=${stat#/proc/}
    pid=${pid%/stat}
    case " 1 $$ $BASHPID $* " in *" $pid "*) continue ;; esac
    [ ! -e "$stat" ] || echo "$pid"
  done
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
#   mta_state      the directories where its MTA keeps configuration, queue
#                  and log: in the namespaces they hold only what the
#                  packages put there, whatever this machine's own MTA keeps
#   mta_variants   the words a case's name may begin with (VARIANT.CASE),
#                  left in $variant; may be empty
# defines set_up (the MTA's installation and configuration, run in the
# namespaces before each case), show_logs (run there at the end whatever
# the outcome; its failure fails a case that passed) and case_NAME for
# each case NAME (a "." in NAME is "_" in the function's name), and ends
# with mta_main "$@":
#   SCRIPT fetch CACHE [FROM]               the fixture, once per build tree
#   SCRIPT CASE CACHE QUORVENAL PRELOAD     one case, in namespaces of its own
#   SCRIPT packages                         prints the MTA's packages
# PRELOAD is the refuse_alloc library, or "-" where the binary cannot take
# it (a sanitized build): the fault cases, named ...refused, ...readerror
# or ...kill..., are skipped then. SOAK_LIBRARY names the soak's fault
# library, for the kill cases and the soak.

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
# shows what quorvenal leaves there) and /home, the MTA, then the case.
mta_case() { # CASE ROOT QUORVENAL PRELOAD
  local case=$1 name=$1 root=$2 quorvenal=$3 library=$4 v link
  variant=
  for v in "${mta_variants[@]}"; do
    case $case in "$v".*) variant=$v name=${case#"$v".} ;; esac
  done
  name=case_${name//./_}
  declare -F "$name" >/dev/null || framework_failure "no case $case in $0"
  # The files from the build tree first: /tmp, where a build tree may
  # live, is hidden next.
  install -m 755 "$quorvenal" /usr/bin/quorvenal
  [ "$library" = - ] || install -D -m 644 "$library" "$preload"
  install -D -m 644 "$mta_dir/posting.eml" "$posting"
  install -D -m 644 "$mta_dir/dkim_copy.py" "$dkim_copy"
  install -D -m 644 "$mta_dir/../dkim/dkim_table.py" "${dkim_copy%/mta/*}/dkim/dkim_table.py"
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
# The README's line for the list, the quotes inside as it writes them, and
# the same line less -k; what README.md has as the line for "list" in its
# alias file (read here, before a case hides /tmp, where a source tree may
# be), for expect_readme_line.
list_id='List-Id: <list.example.org>'
readme_line="/usr/bin/quorvenal -k -x $xloop -r -A '$list_id' -- $mailer"
unkept_line=${readme_line/ -k / }
readme_alias=$(grep -m 1 '^list: ' "$mta_dir/../../README.md" 2>/dev/null || true)
# In the namespaces: the posting, the preload library (readable by every
# user a pipe may run as) and the test's own files.
posting=/usr/share/quorvenal-test/posting.eml
dkim_copy=/usr/share/quorvenal-test/mta/dkim_copy.py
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

# The README's line is still the one the cases run as $readme_line.
expect_readme_line() {
  [ "$readme_alias" = "list: \"|$readme_line\"" ] ||
    fail "README.md's line for the list is now ${readme_alias:-missing}; the cases expect what list: \"|$readme_line\" makes"
}

# The header block of a member's copy under the README's line: ABOVE
# (what the MTA puts above the message that the mailer took, one or more
# lines, or ""), the lines quorvenal adds, which -k puts on top, BELOW
# (what the MTA put above the posting on the pipe and the line leaves, or
# ""), then what the line leaves of the posting's own headers. With
# SIGNED, the posting as sign_posting signed it, these are its
# DKIM-Signature too and the Sender and Reply-To that it covers, which -k
# keeps.
expected_list_headers() { # ABOVE BELOW [SIGNED]
  [ -z "$1" ] || printf '%s\n' "$1"
  printf '%s\n' "$list_id" "X-Loop: $xloop" "Precedence: bulk"
  [ -z "$2" ] || printf '%s\n' "$2"
  [ $# -lt 3 ] || awk '/^$/ { exit } /^[^ \t]/ { inside = /^DKIM-Signature:/ } inside' "$3"
  printf '%s\n' 'From: Poster <poster@example.org>' 'To: list@example.org' 'Subject: Minutes'
  [ $# -lt 3 ] || printf '%s\n' 'Sender: poster@example.org' $'\t(continued)' 'Reply-To: poster@example.org'
  printf '%s\n' 'Date: Tue, 22 Dec 2026 09:13:55 +0000' 'Message-ID: <minutes.1@example.org>' ''
}

# sendmail's users and groups and the alternatives behind
# /usr/sbin/sendmail, as sendmail-base's and sendmail-bin's postinst make
# them.
sendmail_users_and_commands() {
  local u
  for u in smmta smmsp; do
    addgroup --system --quiet "$u"
    adduser --system --ingroup "$u" --home /var/lib/sendmail --disabled-password \
      --quiet --gecos "sendmail $u" "$u" 2>/dev/null
  done
  update-alternatives --quiet --install /usr/sbin/sendmail-mta sendmail-mta \
    /usr/libexec/sendmail/sendmail 25 \
    --slave /usr/sbin/runq runq /usr/share/sendmail/runq \
    --slave /usr/sbin/newaliases newaliases /usr/share/sendmail/newaliases \
    --slave /usr/bin/mailq mailq /usr/share/sendmail/mailq
  update-alternatives --quiet --install /usr/sbin/sendmail-msp sendmail-msp \
    /usr/libexec/sendmail/sendmail 25 \
    --slave /usr/sbin/sendmail sendmail /usr/libexec/sendmail/sendmail \
    --slave /usr/lib/sendmail lib.sendmail /usr/libexec/sendmail/sendmail
}

# shellcheck source=../soak/soak.sh
source "$mta_dir/../soak/soak.sh"

# --- DKIM --------------------------------------------------------------------

# The case skips where /usr/bin/python3 in the namespaces (this machine's,
# under the MTA's /usr) has no dkimpy, or openssl is missing.
dkim_ready() {
  [ -x /usr/bin/python3 ] || skip "/usr/bin/python3 is missing (Debian package python3)"
  /usr/bin/python3 -I -c 'import dkim' 2>/dev/null ||
    skip "dkimpy is missing from /usr/bin/python3 (Debian package python3-dkim)"
  [ -x /usr/bin/openssl ] || skip "openssl, which makes the key pair, is missing (Debian package openssl)"
}

# A key pair of the case's own in $work/dkim, and $signed_posting: the
# posting signed as Gmail signs, its h= naming Sender and Reply-To
# (dkim_copy.py). The posting's 5000-byte line is left out: sendmail's
# submission folds it, which breaks any signature's body hash whatever the
# list does, and RFC 5322 allows no line of more than 998 bytes anyway.
signed_posting=$work/signed.eml
sign_posting() {
  dkim_ready
  mkdir "$work/dkim"
  awk 'length($0) <= 998' "$posting" >"$work/unsigned.eml"
  /usr/bin/python3 -I "$dkim_copy" sign "$work/dkim" "$work/unsigned.eml" "$signed_posting" ||
    framework_failure "the posting could not be signed"
}

# Each USER got one copy of the signed posting, whose signature dkimpy,
# given the case's key, finds VERDICT in the file the MTA wrote: "pass", or
# "headers" (the body hash holds, a signed header does not), which a copy
# without the signed Sender and Reply-To must get. The copies are removed
# then, for the next posting.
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
  /usr/bin/python3 -I "$dkim_copy" verify "$work/dkim" "$verdict" "${copies[@]}" || status=$?
  [ "$status" != 99 ] || framework_failure "dkim_copy.py could not judge the copies"
  [ "$status" = 0 ] || fail "dkimpy's verdict on a copy is not \"$verdict\""
  rm "${copies[@]}"
}
