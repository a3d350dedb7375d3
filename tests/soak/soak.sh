# shellcheck shell=bash
# shellcheck disable=SC2154 # variables set by case.sh and the MTA's script
# Sourced by tests/mta/case.sh: the soak, run as the case "soak" of an
# MTA's script in its namespaces. Postings of every shape (soak.py
# generate) go to the list SOAK_PARALLEL at a time, with faults in a share
# of quorvenal's runs (faults.c, through /etc/ld.so.preload, so that each
# line runs exactly as written); queue runs then go on until nothing is
# left to try, and soak.py verify judges what every member got against
# what the model of the filter (model_filter) says the line writes. The
# configurations, each on a fresh set of postings:
#   handoff       the README's line, no faults: the clean rate
#   stream        the same line as a shell pipe, no faults
#   shipped       the README's line under faults, the MTA as installed
#   recommended   the same with what the manual page says makes a kill
#                 defer (the MTA's soak_recommend)
#   stream-faults the shell pipe under the same faults, for comparison
# An MTA's script provides
#   soak_members, soak_bounces (arrays)
#                          the members' Maildirs, and those bounces land in
#   soak_prepare           a third member, and what else the soak changes
#                          in the MTA's set-up
#   soak_set_line LINE     the list's alias line is LINE, in effect (the
#                          MTA started if it is not running)
#   soak_recommend         the MTA's setting for it (nothing where the line is all)
#   soak_recommended_line  the line under the recommended setting
#   soak_stream_line       the shell pipe, or "" where the MTA runs no shell
#   soak_post FILE         the poster sends FILE to the list
#   soak_settled           true when no delivery is under way
#   soak_queued            how many messages wait in the queue
#   soak_deferrals         how many deferrals of the list's pipe its log has
#   soak_flush             a queue run that tries every one of them now
# Settings from the environment: SOAK_POSTINGS (100), SOAK_RATE (percent of
# faulted runs, 30), SOAK_MAX_SIZE (bytes, 5 MiB), SOAK_PARALLEL (20),
# SOAK_SEED; SOAK_CONFIGS, the names of the configurations to run (all);
# SOAK_KEEP, a directory outside the namespaces where the postings, the
# copies and the fault logs are left for a look.

soak_py=/usr/share/quorvenal-test/soak/soak.py
soak_library=/usr/lib/quorvenal-test/faults.so

# The postings of one configuration: N of them, seeded by the configuration.
soak_generate() { # DIR N SEED
  /usr/bin/python3 -I "$soak_py" generate "$1" "$2" "$3" --max-size "${SOAK_MAX_SIZE:-5242880}" ||
    framework_failure "soak.py could not make the postings"
}

soak_faults() { # RATE LOG [KIND]
  mkdir -p /etc/quorvenal-soak
  echo "$*" >/etc/quorvenal-soak/faults
  : >"$2"
  chmod 666 "$2"
}

# Until nothing is under way and nothing is left to try: a queue run each
# round while messages wait (at most 40 rounds; what is left then, the
# judge counts as queue left).
soak_settle() {
  local _
  for _ in $(seq 40); do
    soak_wait
    [ "$(soak_queued)" != 0 ] || return 0
    soak_flush
  done
}

# A queue run through hundreds of deferred postings takes its time: up to
# 10 minutes.
soak_wait() {
  local _
  for _ in $(seq 20); do
    await soak_settled && return 0
  done
  fail "$mta_name still at work after 10 minutes"
}

# Every posting of DIR to the list, SOAK_PARALLEL at a time. Only these
# jobs are waited for: an MTA's script may run others (a syslog listener).
soak_send() { # DIR
  local file pid running=()
  for file in "$1"/*.eml; do
    while [ "${#running[@]}" -ge "${SOAK_PARALLEL:-20}" ]; do
      wait -n "${running[@]}" || true
      for pid in "${!running[@]}"; do
        kill -0 "${running[pid]}" 2>/dev/null || unset "running[pid]"
      done
    done
    soak_post "$file" &
    running+=($!)
  done
  for pid in "${running[@]}"; do
    wait "$pid" || fail "a posting was not taken"
  done
}

# The members' and the bounces' mail so far moves to DIR/boxes.
soak_collect() { # DIR
  local box sub i=0
  for box in "${soak_members[@]}" "${soak_bounces[@]}"; do
    mkdir -p "$1/boxes/$i"
    for sub in new cur; do
      mkdir -p "$1/boxes/$i/$sub"
      [ ! -d "$box/$sub" ] || find "$box/$sub" -type f -exec mv -t "$1/boxes/$i/$sub" {} +
    done
    i=$((i + 1))
  done
}

# One configuration: its postings through LINE with RATE % of the runs
# faulted, judged; the report and the rate of postings per second go to
# standard output. Its counts are left in $soak_dir/NAME/counts.json.
soak_config() { # NAME LINE RATE N [VERIFY-OPTION...]
  local name=$1 line=$2 rate=$3 n=$4 dir=$soak_dir/$1 start seconds deferrals status=0 i
  local members=() bounces=()
  shift 4
  case " ${SOAK_CONFIGS:-$name} " in *" $name "*) ;; *) return 0 ;; esac
  mkdir -p "$dir"
  soak_generate "$dir/postings" "$n" "$((soak_seed + ${#name}))$n"
  soak_faults "$rate" "$soak_logs/$name.faults"
  soak_set_line "$line"
  deferrals=$(soak_deferrals)
  start=$(date +%s%N)
  soak_send "$dir/postings"
  soak_settle
  seconds=$((($(date +%s%N) - start) / 1000000))
  deferrals=$(($(soak_deferrals) - deferrals))
  soak_faults 0 "$soak_logs/unfaulted"
  soak_collect "$dir"
  # soak_collect's order: the members' boxes, then the bounces'.
  for i in "${!soak_members[@]}"; do members+=("$dir/boxes/$i"); done
  for i in "${!soak_bounces[@]}"; do bounces+=("$dir/boxes/$((${#soak_members[@]} + i))"); done
  echo
  echo "== $mta_name, $name: $line"
  /usr/bin/python3 -I "$soak_py" verify --model "$model_filter" --postings "$dir/postings" --config "$mta_name $name" \
    --members "$(IFS=,; echo "${members[*]}")" --bounces "$(IFS=,; echo "${bounces[*]}")" --calibration "$soak_dir/calibration.eml" \
    --mta "$soak_mta" --queue-left "$(soak_queued)" --tmp-left "$(find /tmp -mindepth 1 | wc -l)" \
    --faults "$soak_logs/$name.faults" --log "$log" --deferrals "$deferrals" --json "$dir/counts.json" "$@" || status=$?
  # Memory: the namespaces keep all of it in tmpfs.
  [ -n "${SOAK_KEEP:-}" ] || rm -rf "$dir/postings" "$dir/boxes"
  printf '%-40s %s\n' "postings/s (first submission to all settled)" \
    "$(awk -v n="$n" -v ms="$seconds" 'BEGIN { printf "%.1f (%d in %.1f s)", n * 1000 / ms, n, ms / 1000 }')"
  [ "$status" = 0 ] || [ "$status" = 1 ] || framework_failure "soak.py could not judge $name"
  return "$status"
}

case_soak() {
  local n=${SOAK_POSTINGS:-100} rate=${SOAK_RATE:-30} failed=0 few
  soak_seed=${SOAK_SEED:-$RANDOM}
  soak_dir=$work/soak
  # Where every user a pipe runs as can append to the fault log.
  soak_logs=/run/quorvenal-soak
  mkdir -m 1777 "$soak_logs"
  few=$(((n + 3) / 4))
  [ -f "$soak_library" ] || framework_failure "no fault library in $soak_library"
  echo "$soak_library" >/etc/ld.so.preload
  mkdir -p "$soak_dir"
  # The signed postings' From domain, example.org, enforces DMARC, as the
  # soak's own DNS server says: where the line and a signature conflict,
  # the signature wins, as the reference expects.
  echo '_dmarc.example.org TXT "v=DMARC1; p=reject"' >"$work/dmarc.zone"
  mta_dns "$dns_server" "$work/dmarc.zone" "$dns_queries" ||
    framework_failure "no DNS server of the soak's own"
  soak_prepare
  # What the MTA puts above a copy, from one posting that nothing faults.
  soak_generate "$soak_dir/calibration" 1 "$soak_seed"
  soak_faults 0 "$soak_logs/unfaulted"
  soak_set_line "$readme_line"
  soak_post "$soak_dir/calibration/0001.eml"
  soak_settle
  cp "$(find "${soak_members[0]}"/new "${soak_members[0]}"/cur -type f 2>/dev/null | head -n 1)" \
    "$soak_dir/calibration.eml" 2>/dev/null || fail "the calibration posting reached no member"
  soak_collect "$soak_dir/calibration"
  echo "== $mta_name soak: $n postings a faulted run, $rate % of quorvenal's runs faulted, seed $soak_seed"
  soak_config handoff "$readme_line" 0 "$few" || failed=1
  [ -z "$soak_stream_line" ] || soak_config stream "$soak_stream_line" 0 "$few" --report-only
  soak_config shipped "$readme_line" "$rate" "$n" --kills-may-bounce || failed=1
  soak_recommend
  soak_config recommended "$soak_recommended_line" "$rate" "$n" || failed=1
  [ -z "$soak_stream_line" ] || soak_config stream-faults "$soak_stream_line" "$rate" "$few" --report-only
  echo
  /usr/bin/python3 -I - "$mta_name" "$soak_dir"/{shipped,recommended}/counts.json <<'EOF'
import json, os, sys
passed = failed = 0
for path in sys.argv[2:]:
    if not os.path.exists(path):  # not among SOAK_CONFIGS
        continue
    with open(path) as f:
        counts = json.load(f)
    passed += counts["passed"]
    failed += counts["failed"]
print(f"== {sys.argv[1]}: {passed} passed, {failed} failed")
EOF
  if [ -n "${SOAK_KEEP:-}" ]; then
    rm -rf "$SOAK_KEEP"
    mkdir -p "$(dirname "$SOAK_KEEP")"
    cp -a "$soak_dir" "$SOAK_KEEP"
    cp -a "$soak_logs" "$SOAK_KEEP/faults"
    cp "$log" "$SOAK_KEEP/mta.log"
  fi
  [ "$failed" = 0 ] || fail "the soak found postings mishandled"
}
