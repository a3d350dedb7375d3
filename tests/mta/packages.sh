# shellcheck shell=bash
# Sourced by the MTA tests (through case.sh) and by check_machines.sh: an
# MTA's Debian packages, fetched and unpacked once per build tree, and
# what their maintainer scripts do that a test does again.
#
#   mta_fetch CACHE FROM PKG...
#                            the packages PKG and all they need but the base
#                            system into CACHE/debs, taken from FROM (another
#                            build tree's CACHE/debs, or "") or apt's own
#                            cache where there, downloaded otherwise, and
#                            unpacked into CACHE/root (once); skipped, with
#                            the reason in CACHE/unavailable, where this
#                            machine has no network to get them
#   sendmail_users_and_commands
#                            sendmail's users, groups and alternatives, as
#                            its packages' postinst makes them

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
