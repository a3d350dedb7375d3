# shellcheck shell=bash
# Sourced by the MTA tests (through case.sh), check_machines.sh and
# .ci/package: private namespaces in which a real MTA runs from its
# packages, or dpkg installs, so that nothing on this machine changes.
#
#   mta_enter [--packages ROOT] [--fresh DIR]... [--network] CMD...
#                            runs CMD in private mount, PID, network, UTS
#                            and IPC namespaces, with ROOT laid over /etc,
#                            /usr and /var and every change kept on a private
#                            tmpfs; each DIR holds only what ROOT has there;
#                            only loopback is up (--network: this machine's
#                            network), and a hostname set there stays there
#   mta_syslog FILE          (in the namespaces) gives them a private /dev
#                            whose /dev/log appends each message to FILE, so
#                            that what goes to syslog can be read and none
#                            of it reaches this machine's log (their /dev is
#                            this machine's until then); the listener's PID
#                            is left in mta_syslog_pid
#   mta_syslog_flush         (in the namespaces) returns once FILE holds
#                            every message sent to /dev/log before the call
#   mta_dns SERVER ZONE LOG  (in the namespaces) the tests' own DNS server,
#                            SERVER (tests/dns/dns_server.py), answering from
#                            ZONE at 127.0.0.1, the one server /etc/resolv.conf
#                            names; each query it gets is a line of LOG
#                            (tests/dns/with_dns has both formats); its PID is
#                            left in mta_dns_pid
#   other_processes PID...   (in the namespaces) what is still at work
#   await CMD...             CMD run until it succeeds, for at most 30 s

# A failing command inside $(...) ends the substitution too.
shopt -s inherit_errexit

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

mta_dns() {
  local server=$1 zone=$2 log=$3 ready fd state=
  # /etc is the namespaces' overlay: the machine's resolver file stays.
  rm -f /etc/resolv.conf
  echo 'nameserver 127.0.0.1' >/etc/resolv.conf
  ready=$(mktemp -u /run/mta-dns.XXXXXX)
  mkfifo "$ready"
  exec {fd}<>"$ready"
  /usr/bin/python3 "$server" --log "$log" --ready "$ready" "$zone" {fd}>&- &
  # shellcheck disable=SC2034 # for the caller
  mta_dns_pid=$!
  read -r -t 10 -u "$fd" state || true
  exec {fd}<&-
  rm -f "$ready"
  case $state in
  ready*) ;;
  *)
    echo "mta_dns: the DNS server did not start" >&2
    return 1
    ;;
  esac
}

# The processes in the namespaces but the first, this script and PID...,
# one PID a line: what is still at work. A look through /proc is no
# snapshot: a process that starts its successor and ends while the look
# is under way (a delivery handing the copy on) would be missed, and
# nothing seen at work. The last PID given out in the namespace
# (ns_last_pid) tells: when it is the same after the look as before, no
# process started meanwhile, and what was seen is all there is. Every
# command here is a shell builtin, which starts no process itself.
other_processes() { # PID...
  local pid stat before after found tries
  for ((tries = 0; tries < 100; tries++)); do
    read -r before </proc/sys/kernel/ns_last_pid
    found=()
    for stat in /proc/[0-9]*/stat; do
      pid=${stat#/proc/}
      pid=${pid%/stat}
      case " 1 $$ $BASHPID $* " in *" $pid "*) continue ;; esac
      [ ! -e "$stat" ] || found+=("$pid")
    done
    read -r after </proc/sys/kernel/ns_last_pid
    if [ "$before" = "$after" ]; then
      [ ${#found[@]} = 0 ] || printf '%s\n' "${found[@]}"
      return 0
    fi
  done
  # Processes start all the time: the last one is at work.
  echo "$after"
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
  # The real /dev, with what is mounted on it (the nodes of a /dev made
  # here before, as on a machine of check_machines.sh), stays reachable
  # under /run (private) while the new one is laid over it, for the device
  # nodes programs expect.
  real=$(mktemp -d /run/mta-dev.XXXXXX)
  mount --rbind /dev "$real"
  mount -t tmpfs -o mode=755 mta-dev /dev
  for n in null zero full random urandom tty; do
    touch "/dev/$n"
    mount --bind "$real/$n" "/dev/$n"
  done
  umount --recursive "$real"
  rmdir "$real"
  ln -s /proc/self/fd /dev/fd
  ln -s fd/0 /dev/stdin
  ln -s fd/1 /dev/stdout
  ln -s fd/2 /dev/stderr
  mkdir /dev/shm /dev/pts
  mount -t tmpfs -o mode=1777 mta-shm /dev/shm
  : >"$log"
  mta_syslog_file=$log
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

# The log is a stream of datagrams: once a line sent now is in, so are all
# sent before it.
mta_syslog_flush() {
  local mark="mark $$.$SECONDS.$RANDOM"
  logger -u /dev/log -t settle "$mark"
  await grep -qF "settle: $mark" "$mta_syslog_file" ||
    framework_failure "the syslog listener does not write $mta_syslog_file"
}
