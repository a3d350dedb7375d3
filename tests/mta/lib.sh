# shellcheck shell=bash
# Sourced by the MTA tests: a real MTA from its Debian packages, run in
# private namespaces so that nothing on this machine changes.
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
  for _ in $(seq 1 100); do
    [ -S /dev/log ] && return 0
    sleep 0.05
  done
  echo "mta_syslog: no /dev/log" >&2
  return 1
}
