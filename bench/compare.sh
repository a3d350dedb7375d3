#!/bin/bash
# Measures `quorvenal -x list@example.org -r` side by side with cat(1) and
# a minimal C read/write copy program (bench/copy.c) in one run, and prints
# Markdown tables of figures and ratios:
#   1. one typical ~4 KiB list message: instructions (valgrind callgrind,
#      total Ir of every process) and the median wall time of many runs
#      (hyperfine, shell start-up subtracted);
#   2. a 1 GiB body, ~256 MiB of header lines and one 100 MiB Received:
#      line, each with the program in the middle of a pipe
#      (cat file | STAGE | cat >/dev/null): wall time in alternating
#      rounds, each round running every stage in turn, in an order rotated
#      from round to round, so that a change in the machine's load falls on
#      all of them; a ratio is taken within each round, and its median and
#      range over the rounds are printed;
#   3. the peak resident memory of each program on each input, and the
#      CPU time of the stage itself on the large inputs;
#   4. the hand-off, `quorvenal ... -- mailer`, against the shell pipe it
#      replaces, `sh -c 'quorvenal ... | mailer'`, on the message and on a
#      100 MiB message arriving through a pipe;
#   5. the body copy: quorvenal's (two splices per chunk through a pipe of
#      its own) against quorvenal with splice(2) refused (read/write), an
#      optional older binary, and bench/bodycopy.c's two ways of splicing alone;
#   6. the cost of the hardening flags: a build with them against one
#      configured with -DQUORVENAL_HARDENING=OFF.
# The inputs are generated here, deterministically, into a temporary
# directory that is removed at the end. Every pipeline is run once and
# checked before it is timed, and a row is printed only with all of its
# figures: a missing one ends the run with an error, and no table.
#
# Environment:
#   QUORVENAL=path        the binary to measure (default: build one, with the
#                         hardening flags, in build-bench/)
#   QUORVENAL_PLAIN=path  the same without hardening (default: build one with
#                         -DQUORVENAL_HARDENING=OFF in build-bench-plain/ when
#                         QUORVENAL is not given; with QUORVENAL and without
#                         this, no hardening table)
#   QUORVENAL_BASE=path   an older binary to set beside quorvenal in the body
#                         copy table (e.g. one whose body went by one splice)
#   BENCH_SCALE=n         divide the large inputs by n for a quick run (default 1)
#   BENCH_ROUNDS=n        alternating rounds on each large input (default 7)
#   BENCH_RUNS=n          runs of each command in a round (default 3)
#   BENCH_MSG_RUNS=n      hyperfine runs of each one-message command (default 2000)
#   TMPDIR                where the inputs go (needs about 1.6 GiB at full
#                         size), and where the hand-off spools the message

# The arrays of figures are filled through words(), unseen by shellcheck.
# shellcheck disable=SC2154
set -euo pipefail
shopt -s inherit_errexit

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
scale=${BENCH_SCALE:-1}
rounds_n=${BENCH_ROUNDS:-7}
round_runs=${BENCH_RUNS:-3}
msg_runs=${BENCH_MSG_RUNS:-2000}
xloop=list@example.org
# A pipeline run under this shell fails when any of its stages fails.
pipe_shell="bash --norc -o pipefail"

for tool in hyperfine valgrind cc cmake readelf cmp; do
  command -v "$tool" >/dev/null || {
    echo "compare.sh: $tool is missing (tools/deps bench installs it)" >&2
    exit 2
  }
done

fail() {
  echo "compare.sh: $*" >&2
  exit 1
}

# build DIR HARDENING: a Release build of the program in DIR. A CMake that
# does not know the hardening option yet only warns about it.
build() {
  cmake -S "$repo" -B "$1" -DCMAKE_BUILD_TYPE=Release -DQUORVENAL_HARDENING="$2" >/dev/null
  cmake --build "$1" --target quorvenal -j "$(nproc)" >/dev/null
  echo "$1/quorvenal"
}

quorvenal=${QUORVENAL:-}
plain=${QUORVENAL_PLAIN:-}
if [ -z "$quorvenal" ]; then
  quorvenal=$(build "$repo/build-bench" ON)
  [ -n "$plain" ] || plain=$(build "$repo/build-bench-plain" OFF)
fi
base=${QUORVENAL_BASE:-}
for b in "$quorvenal" "$plain" "$base"; do
  [ -z "$b" ] || [ -x "$b" ] || fail "$b is not an executable"
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvenal-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The C copy is built as the program is by default, with Debian's
# hardening flags (cmake/hardening.cmake), so that the main table compares
# like with like; the hardening table also has it built without them.
hardened_cflags=(-fstack-protector-strong -D_FORTIFY_SOURCE=2 -fPIE -pie -Wl,-z,relro -Wl,-z,now)
cc -O2 "${hardened_cflags[@]}" -o "$tmp/copy" "$here/copy.c"
cc -O2 -o "$tmp/copy-plain" "$here/copy.c"
cc -O2 -o "$tmp/bodycopy" "$here/bodycopy.c"
cc -O2 -shared -fPIC -o "$tmp/nosplice.so" "$here/nosplice.c"
cc -O2 -o "$tmp/rusage" "$here/rusage.c"

q() { printf %q "$1"; }
copy=$(q "$tmp/copy")
filter="$(q "$quorvenal") -x $xloop -r"

# The three pipe stages of the main table, as shell commands.
cmds=("$(command -v cat)" "$copy" "$filter")

mib() { # size in MiB after scaling, at least 1
  local n=$(($1 / scale))
  [ "$n" -ge 1 ] || n=1
  echo "$n"
}

repeat() { # repeat FILE COUNT: FILE's bytes COUNT times on stdout
  local i=0
  while [ "$i" -lt "$2" ]; do
    cat "$1"
    i=$((i + 1))
  done
}

# unit FILE AWK-STATEMENTS: writes to FILE whole lines, about 1 MiB of
# them, from the statements run for i = 0, 1, 2... (they call out(line)).
unit() {
  awk "function out(s) { printf \"%s\\n\", s; n += length(s) + 1 }
    BEGIN { for (i = 0; n < 1048576; i++) { $2 } }" >"$1"
}

load() { uptime | sed 's/.*load average: *//'; }
load_start=$(load)
echo "compare.sh: generating inputs in $tmp" >&2

# 1. A typical message as a list receives it: four Received: with
# continuation lines, DKIM, spam report, about twenty headers in all.
msg=$tmp/message.eml
{
  cat <<'EOF'
Return-Path: <alice@example.com>
Delivered-To: list@example.org
Received: from mx.example.org (mx.example.org [192.0.2.10])
	by lists.example.org (Postfix) with ESMTPS id 4Dk2Lm5QzXz9sRq
	for <list@example.org>; Tue, 22 Dec 2026 10:15:44 +0000 (UTC)
Received: from localhost (localhost [127.0.0.1])
	by mx.example.org (Postfix) with ESMTP id 7C1E0200A4
	for <list@example.org>; Tue, 22 Dec 2026 10:15:43 +0000 (UTC)
Received: from mail-relay.example.net (mail-relay.example.net [198.51.100.23])
	by mx.example.org (Postfix) with ESMTPS id 5B2F3200A1
	(using TLSv1.3 with cipher TLS_AES_256_GCM_SHA384 (256/256 bits))
	for <list@example.org>; Tue, 22 Dec 2026 10:15:42 +0000 (UTC)
Received: from [203.0.113.5] (dsl-203-0-113-5.example.com [203.0.113.5])
	by mail-relay.example.net with ESMTPSA id 0A1B2C3D4E5F
	for <list@example.org>; Tue, 22 Dec 2026 10:15:40 +0000
DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=sel2026;
	h=from:to:subject:date:message-id:mime-version:content-type;
	bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;
	b=Ue3rN1tKq0ZxVb2Yc8Wd7Xe6Af5Bg4Ch3Di2Ej1Fk0Gl9Hm8In7Jo6Kp5Lq4Mr3Ns2Ot1Pu0
	 Qv9Rw8Sx7Ty6Uz5Va4Wb3Xc2Yd1Ze0Af9Bg8Ch7Di6Ej5Fk4Gl3Hm2In1Jo0Kp9Lq8Mr7Ns6Ot5
X-Spam-Status: No, score=-0.1 required=5.0 tests=DKIM_SIGNED,DKIM_VALID,
	DKIM_VALID_AU,SPF_HELO_NONE,SPF_PASS autolearn=ham autolearn_force=no
	version=3.4.6
X-Spam-Checker-Version: SpamAssassin 3.4.6 on mx.example.org
Message-ID: <20261222101540.GA4711@example.com>
Date: Tue, 22 Dec 2026 11:15:40 +0100
From: Alice Example <alice@example.com>
To: Example discussion list <list@example.org>
Subject: Re: Streaming filters and the cost of a pipe stage
In-Reply-To: <20261221183012.GB1234@example.net>
References: <20261221170001.GA1234@example.net>
 <20261221183012.GB1234@example.net>
Reply-To: Alice Example <alice@example.com>
Sender: alice@example.com
MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: 8bit
User-Agent: Example Mail 4.2
Precedence: list

EOF
  awk 'BEGIN {
    for (i = 1; i <= 30; i++)
      printf "Line %02d of the body: one pass, constant memory, and no byte inspected twice.\n", i
    print "-- "
    print "Alice"
  }'
} >"$msg"

# 2. A large body after a short header block (ten lines), of MiB.
unit "$tmp/unit.body" 'out(sprintf("%08d the quick brown fox jumps over the lazy dog; body text passes.", i))'
body_message() { # body_message FILE MIB
  {
    head -n 8 "$msg"
    printf 'Subject: large body\n\n'
    repeat "$tmp/unit.body" "$2"
  } >"$1"
}
body_mib=$(mib 1024)
body=$tmp/body.eml
body_message "$body" "$body_mib"

# 3. Almost nothing but header lines: removed ones (Received:, Return-Path:,
# Sender:, Precedence:, Reply-To, X-Loop) and kept ones, many with
# continuation lines.
hdr_mib=$(mib 256)
headers=$tmp/headers.eml
unit "$tmp/unit" '
  out(sprintf("Received: from relay-%06d.example.net (relay-%06d.example.net [192.0.2.17])", i, i))
  out(sprintf("\tby mx.example.org (Postfix) with ESMTPS id 4F2A1C%06d", i))
  out("\tfor <list@example.org>; Tue, 22 Dec 2026 10:15:42 +0000 (UTC)")
  out("X-Spam-Status: No, score=-0.1 required=5.0 tests=DKIM_SIGNED,DKIM_VALID")
  out("\tautolearn=ham autolearn_force=no version=3.4.6")
  out(sprintf("Return-Path: <poster-%06d@example.com>", i))
  out("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=sel1;")
  out("\th=from:to:subject:date:message-id; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;")
  out("\tb=Ue3rN1tKq0ZxVb2Yc8Wd7Xe6Af5Bg4Ch3Di2Ej1Fk0Gl9Hm8In7Jo6Kp5Lq4Mr3Ns2Ot1Pu0Qv")
  out("Sender: list-bounces@example.org")
  out("X-Mailer: Example Mail 4.2")
  out("Precedence: list")
  out(sprintf("Message-ID: <%06d.1766398542@example.com>", i))
  out(sprintf("Reply-To: poster-%06d@example.com", i))
  out("X-Loop: list@example.org")
  out("List-Id: <list.example.org>")'
{
  repeat "$tmp/unit" "$hdr_mib"
  printf '\nA short body.\n'
} >"$headers"

# 4. One 100 MiB Received: line, then ordinary headers and a body.
line_mib=$(mib 100)
longline=$tmp/longline.eml
{
  printf 'Received: from '
  head -c "$((line_mib * 1048576))" /dev/zero | tr '\0' 'x'
  printf '\n'
  sed -n '/^Message-ID:/,$p' "$msg"
} >"$longline"

# 5. A 100 MiB message for the hand-off: a large attachment, in effect.
big_mib=$(mib 100)
big=$tmp/big.eml
body_message "$big" "$big_mib"

size_of() { wc -c <"$1" | tr -d ' '; }
pipe() { echo "cat $(q "$1") | @STAGE@ | cat >/dev/null"; }

# The stages of the body copy table besides cat and quorvenal: quorvenal
# with splice refused moves the body by read and write; bodycopy does each
# way alone.
nosplice="env LD_PRELOAD=$(q "$tmp/nosplice.so") $filter"
copy_names=("quorvenal, splice refused: read/write")
copy_cmds=("$nosplice")
if [ -n "$base" ]; then
  copy_names+=("QUORVENAL_BASE: $base")
  copy_cmds+=("$(q "$base") -x $xloop -r")
fi
copy_names+=("bodycopy direct: one splice a chunk" "bodycopy through: two splices a chunk, through its own pipe")
for way in direct through; do
  copy_cmds+=("$(q "$tmp/bodycopy") $way")
done

# The hand-off against the pipe it replaces. The mailer is the C copy
# program in both, its output going to /dev/null: the same mailer reading
# the same bytes, so that what differs is only the shell and the pipe
# against the spool file and the exec.
shell_form="sh -c $(q "$filter | $copy")"
handoff_form="$filter -- $copy"

echo "compare.sh: checking every pipeline once" >&2
# The body of the large message must come out byte for byte; a stage
# that fails or loses bytes would otherwise look fast.
check_body() { # check_body STAGE: the large body passes through STAGE intact
  local in_hdr out_hdr
  # Its header block is its first ten lines: what STAGE makes of them
  # alone is where the body starts in its output.
  in_hdr=$(head -n 10 "$body" | wc -c)
  out_hdr=$(head -n 10 "$body" | eval "$1" | wc -c) || fail "$1 failed on a header block"
  $pipe_shell -c "cat $(q "$body") | $1 | cmp -s -i $out_hdr:$in_hdr - $(q "$body")" ||
    fail "the body does not pass through $1 intact"
}
for c in "${cmds[@]}" "${copy_cmds[@]}"; do check_body "$c"; done
for f in "$msg" "$headers" "$longline"; do
  for c in "${cmds[@]}"; do
    $pipe_shell -c "cat $(q "$f") | $c >/dev/null" || fail "$c failed on $f"
  done
done
# The hand-off must deliver to the mailer what the pipe delivers.
$pipe_shell -c "$filter <$(q "$msg") >$(q "$tmp/piped")"
handoff=yes
# shellcheck disable=SC2016
"$quorvenal" -x "$xloop" -r -- sh -c 'cat >"$0"' "$tmp/handed" <"$msg" >/dev/null 2>"$tmp/handoff.log" || true
if [ ! -e "$tmp/handed" ]; then
  handoff=no # a binary from before the hand-off
elif ! cmp -s "$tmp/piped" "$tmp/handed"; then
  fail "the hand-off delivered other bytes than the pipe: $(cat "$tmp/handoff.log")"
fi
if [ "$handoff" = yes ]; then
  for f in "$msg" "$big"; do
    $pipe_shell -c "cat $(q "$f") | $shell_form >/dev/null" || fail "$shell_form failed on $f"
    $pipe_shell -c "cat $(q "$f") | $handoff_form >/dev/null" || fail "$handoff_form failed on $f"
  done
fi

# Callgrind's instruction count of one run of the shell command $1 on
# the message: the sum over every process it starts, and over both sides
# of each exec. The count so far is dumped before an exec, or it would be
# lost, and before a fork, or the child would count the parent's again.
instructions() {
  rm -f "$tmp"/cg.*
  eval "valgrind --tool=callgrind --trace-children=yes --dump-before='execv*' --dump-before=fork \
    --callgrind-out-file=$(q "$tmp")/cg.%p $1" <"$msg" >/dev/null 2>"$tmp/valgrind.log" || {
    cat "$tmp/valgrind.log" >&2
    fail "valgrind failed on $1"
  }
  cat "$tmp"/cg.* | awk '/^summary:/ { n += $2; k++ } END { if (!k) exit 1; print n }' ||
    fail "no instruction count for $1"
}

# hf SHELL WARMUP RUNS COMMAND...: hyperfine's median wall time of each
# command, in seconds, in the order given.
hf() {
  local shell=$1 warmup=$2 count=$3 args=() i=0 c
  shift 3
  for c in "$@"; do
    args+=(-n "c$i" "$c")
    i=$((i + 1))
  done
  # Its warnings (a command under 5 ms, outliers) are expected here.
  hyperfine --style none -S "$shell" --warmup "$warmup" --runs "$count" \
    --export-csv "$tmp/h.csv" "${args[@]}" >/dev/null 2>"$tmp/hyperfine.log" || {
    cat "$tmp/hyperfine.log" >&2
    fail "hyperfine failed"
  }
  # command,mean,stddev,median,...; the names are ours, without commas.
  awk -F, -v n="$#" 'NR > 1 { m[substr($1, 2)] = $4 }
    END { for (i = 0; i < n; i++) { if (!(i in m)) exit 1; printf "%s%s", m[i], i + 1 < n ? " " : "\n" } }' \
    "$tmp/h.csv" || fail "no medians from hyperfine"
}

# rounds TEMPLATE COMMAND...: BENCH_ROUNDS rounds, each running every
# command, put in the shell template where @STAGE@ stands, BENCH_RUNS times
# in an order rotated by one from the round before. Prints one line per
# command: the median of its rounds' medians (s), then the median, lowest
# and highest of its ratio to the first command within a round.
rounds() {
  local template=$1
  shift
  local n=$# r i these m line v
  local -a all=("$@")
  : >"$tmp/rounds"
  for ((r = 0; r < rounds_n; r++)); do
    these=()
    for ((i = 0; i < n; i++)); do
      these+=("${template//@STAGE@/${all[(i + r) % n]}}")
    done
    v=$(hf "$pipe_shell" $((r == 0)) "$round_runs" "${these[@]}")
    words m "$v"
    [ "${#m[@]}" -eq "$n" ] || fail "a round gave ${#m[@]} medians for $n commands"
    line=()
    for ((i = 0; i < n; i++)); do line[(i + r) % n]=${m[i]}; done
    echo "${line[*]}" >>"$tmp/rounds"
  done
  awk -v n="$n" '
    function median(a, k,   i, j, t) {
      for (i = 2; i <= k; i++)
        for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    { for (c = 1; c <= n; c++) v[NR, c] = $c }
    END {
      for (c = 1; c <= n; c++) {
        lo = hi = ""
        for (r = 1; r <= NR; r++) {
          t[r] = v[r, c]
          x[r] = s[r] = v[r, c] / v[r, 1]
          if (lo == "" || s[r] < lo) lo = s[r]
          if (hi == "" || s[r] > hi) hi = s[r]
        }
        printf "%.6g %.4f %.4f %.4f\n", median(t, NR), median(x, NR), lo, hi
      }
    }' "$tmp/rounds"
}

# usage TEMPLATE COMMAND...: runs the commands in the shell template in
# turn, five times over, under bench/rusage.c and prints, for each command,
# the peak resident set in KiB (the largest of its runs) and the CPU
# seconds, user plus system, of the command alone (the median of its runs).
# Taking them in turn spreads a change in the machine's load over all.
usage() {
  local template=$1 c i r out=()
  shift
  rm -f "$tmp"/usage.*
  for r in 1 2 3 4 5; do
    i=0
    for c in "$@"; do
      $pipe_shell -c "${template//@STAGE@/$(q "$tmp/rusage") $(q "$tmp/usage.$i.$r") $c}" ||
        fail "$c failed under rusage"
      i=$((i + 1))
    done
  done
  for ((i = 0; i < $#; i++)); do
    out+=("$(cut -d , -f 1 "$tmp"/usage."$i".[1-5] | sort -n | tail -n 1)")
    out+=("$(awk -F , '{ printf "%.4f\n", $2 + $3 }' "$tmp"/usage."$i".[1-5] | sort -n | sed -n 3p)")
  done
  echo "${out[@]}"
}

# An assignment from a command substitution fails as its command does, so
# each figure is first taken into a variable, then split: a here-string
# of a failed substitution would pass an empty line on unnoticed.
words() { # words NAME TEXT: the words of TEXT into the array NAME
  read -r -a "$1" <<<"$2"
}

# instructions_of NAME COMMAND...: the instruction count of each command
# into the array NAME; a count that cannot be had ends the script.
instructions_of() {
  local -n counts=$1
  local c v
  shift
  counts=()
  for c in "$@"; do
    v=$(instructions "$c")
    counts+=("$v")
  done
}

echo "compare.sh: measuring" >&2
instructions_of ir "${cmds[@]}"
v=$(hf sh 100 "$msg_runs" "${cmds[@]/%/ <$(q "$msg") >/dev/null}")
words w_msg "$v"

# The body copy's stages run in the same rounds as the main table's.
v=$(rounds "$(pipe "$body")" "${cmds[@]}" "${copy_cmds[@]}")
mapfile -t r_body <<<"$v"
v=$(rounds "$(pipe "$headers")" "${cmds[@]}")
mapfile -t r_hdr <<<"$v"
v=$(rounds "$(pipe "$longline")" "${cmds[@]}")
mapfile -t r_line <<<"$v"
# Each gives: cat's RSS, cat's CPU, copy's RSS, copy's CPU, quorvenal's...
v=$(usage "@STAGE@ <$(q "$msg") >/dev/null" "${cmds[@]}")
words u_msg "$v"
v=$(usage "$(pipe "$body")" "${cmds[@]}" "${copy_cmds[@]}")
words u_body "$v"
v=$(usage "$(pipe "$headers")" "${cmds[@]}")
words u_hdr "$v"
v=$(usage "$(pipe "$longline")" "${cmds[@]}")
words u_line "$v"

if [ "$handoff" = yes ]; then
  instructions_of h_ir "$shell_form" "$handoff_form"
  v=$(hf sh 100 "$msg_runs" "$shell_form <$(q "$msg") >/dev/null" "$handoff_form <$(q "$msg") >/dev/null")
  words h_msg "$v"
  v=$(rounds "cat $(q "$big") | @STAGE@ >/dev/null" "$shell_form" "$handoff_form")
  mapfile -t h_big <<<"$v"
  v=$(usage "@STAGE@ <$(q "$msg") >/dev/null" "$shell_form" "$handoff_form")
  words hu_msg "$v"
  v=$(usage "cat $(q "$big") | @STAGE@ >/dev/null" "$shell_form" "$handoff_form")
  words hu_big "$v"
fi

# What the ELF shows of the hardening flags: position independence, read-
# only relocations, immediate binding, the stack protector and fortified
# calls. Each is read whole before it is searched: grep -q may end a
# pipe early, and pipefail would count the writer's SIGPIPE as a failure.
hardening_of() {
  local f=$1 hdr seg dyn syms out=() n
  hdr=$(readelf -hW "$f")
  seg=$(readelf -lW "$f")
  dyn=$(readelf -dW "$f")
  syms=$(readelf --dyn-syms -W "$f")
  if grep -q 'Type: *DYN' <<<"$hdr"; then out+=(PIE); fi
  if grep -q GNU_RELRO <<<"$seg"; then out+=(RELRO); fi
  if grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$dyn"; then out+=(BIND_NOW); fi
  if grep -q ' __stack_chk_fail' <<<"$syms"; then out+=(stack-protector); fi
  n=$(grep -v __stack_chk_fail <<<"$syms" | grep -Ec ' __[a-z0-9_]+_chk(@|$)' || true)
  # A fortified build calls a checked function only where the compiler
  # knows an object's size and could not prove the call safe.
  if [ "$n" -gt 0 ]; then out+=("FORTIFY ($n checked calls)"); else out+=("no checked (_chk) calls"); fi
  echo "${out[*]:-none}"
}
hardening=none
if [ -n "$plain" ]; then
  flags_on=$(hardening_of "$quorvenal")
  flags_off=$(hardening_of "$plain")
  if cmp -s "$quorvenal" "$plain"; then
    hardening=same
  else
    hardening=measured
    pfilter="$(q "$plain") -x $xloop -r"
    check_body "$pfilter"
    # The plain build first: the ratios are then hardened / plain.
    instructions_of hd_ir "$pfilter" "$filter"
    instructions_of hd_copy_ir "$(q "$tmp/copy-plain")" "$copy"
    v=$(hf sh 100 "$msg_runs" "$pfilter <$(q "$msg") >/dev/null" "$filter <$(q "$msg") >/dev/null")
    words hd_msg "$v"
    v=$(rounds "$(pipe "$headers")" "$pfilter" "$filter")
    mapfile -t hd_hdr <<<"$v"
    v=$(usage "$(pipe "$headers")" "$pfilter" "$filter")
    words hd_u "$v"
  fi
fi
load_end=$(load)
spool=${TMPDIR:-/tmp}
spool_fs=$(df --output=fstype "$spool" | tail -n 1)

# need LABEL COUNT VALUE...: exactly COUNT values, every one a number;
# otherwise the run ends here, before any table is printed.
need() {
  local label=$1 count=$2 v
  shift 2
  [ "$#" -eq "$count" ] || fail "\"$label\" has $# figures instead of $count ($*); no table"
  for v in "$@"; do
    [[ $v =~ ^[0-9]+([.][0-9]*)?([eE][-+]?[0-9]+)?$ ]] ||
      fail "\"$label\" has no figure where \"$v\" stands; no table"
  done
}

# lines LABEL COUNT LINE...: exactly COUNT lines of figures from rounds.
lines() {
  [ "$(($# - 2))" -eq "$2" ] || fail "\"$1\" has $(($# - 2)) lines of figures instead of $2; no table"
}

# The awk functions the rows format with: fmt scales and rounds a figure,
# ratio divides, band shows a ratio's median and range over the rounds.
awk_lib='
  function fmt(x) { x *= factor; return x >= 100 ? sprintf("%.0f", x) : sprintf("%.3g", x) }
  function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
  function band(m, lo, hi) { return sprintf("%.2f (%.2f–%.2f)", m, lo, hi) }
  function verdict(ok) { return ok ? "met" : "missed" }'

# row LABEL FACTOR TARGET-KIND TARGET-TEXT CAT COPY QUORVENAL
# TARGET-KIND: copy:R (q <= R x copy), cat:R (q <= R x cat), plus:K
# (q <= cat + K), or - (no target).
row() {
  need "$1" 3 "${@:5}"
  awk -v label="$1" -v factor="$2" -v kind="$3" -v target="$4" -v c="$5" -v k="$6" -v q="$7" "$awk_lib"'
  BEGIN {
    split(kind, t, ":")
    v = "-"
    if (t[1] == "copy") v = verdict(q <= t[2] * k)
    if (t[1] == "cat") v = verdict(q <= t[2] * c)
    if (t[1] == "plus") v = verdict(q <= c + t[2])
    printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", label, fmt(c), fmt(k), fmt(q),
      ratio(q, c), ratio(q, k), target, v
  }'
}

# round_row LABEL LIMIT TARGET-TEXT CAT-LINE COPY-LINE QUORVENAL-LINE: a
# row of wall times from rounds (lines as rounds prints them, cat's
# first); the target is met when the median ratio to cat is at most LIMIT
# (- for none). The ratio to copy is that of the two medians.
round_row() {
  local c k qq
  lines "$1" 3 "${@:4}"
  words c "$4"
  words k "$5"
  words qq "$6"
  need "$1" 12 "${c[@]}" "${k[@]}" "${qq[@]}"
  awk -v label="$1" -v limit="$2" -v target="$3" -v factor=1 -v c="${c[0]}" -v k="${k[0]}" \
    -v q="${qq[0]}" -v m="${qq[1]}" -v lo="${qq[2]}" -v hi="${qq[3]}" "$awk_lib"'
  BEGIN {
    printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", label, fmt(c), fmt(k), fmt(q),
      band(m, lo, hi), ratio(q, k), target, limit == "-" ? "-" : verdict(m <= limit)
  }'
}

# pair_row LABEL FACTOR KIND TARGET-TEXT A B: a row of two figures, the
# second against the first; KIND le (B <= A), flat:K:R (B <= R + K, R
# the same figure on the small message), or - (no target).
pair_row() {
  need "$1" 2 "${@:5}"
  awk -v label="$1" -v factor="$2" -v kind="$3" -v target="$4" -v a="$5" -v b="$6" "$awk_lib"'
  BEGIN {
    split(kind, t, ":")
    v = "-"
    if (t[1] == "le") v = verdict(b <= a)
    if (t[1] == "flat") v = verdict(b <= t[3] + t[2])
    printf "| %s | %s | %s | %s | %s | %s |\n", label, fmt(a), fmt(b), ratio(b, a), target, v
  }'
}

# pair_round_row LABEL A-LINE B-LINE: the same from rounds, A's first.
pair_round_row() {
  local a b
  lines "$1" 2 "${@:2}"
  words a "$2"
  words b "$3"
  need "$1" 8 "${a[@]}" "${b[@]}"
  awk -v label="$1" -v factor=1 -v a="${a[0]}" -v b="${b[0]}" -v m="${b[1]}" -v lo="${b[2]}" \
    -v hi="${b[3]}" "$awk_lib"'
    BEGIN { printf "| %s | %s | %s | %s |  | - |\n", label, fmt(a), fmt(b), band(m, lo, hi) }'
}

# copy_row LABEL ROUNDS-LINE CPU CAT-CPU: a row of the body copy table.
copy_row() {
  local r
  lines "$1" 1 "$2"
  words r "$2"
  need "$1" 6 "${r[@]}" "${@:3}"
  awk -v label="$1" -v factor=1 -v t="${r[0]}" -v m="${r[1]}" -v lo="${r[2]}" -v hi="${r[3]}" \
    -v u="$3" -v c="$4" "$awk_lib"'
    BEGIN { printf "| %s | %s | %s | %s | %s |\n", label, fmt(t), band(m, lo, hi), fmt(u), ratio(u, c) }'
}

table=$tmp/table
{
  printf '\nquorvenal: %s -x %s -r; scale 1/%s; %s alternating rounds of %s runs per large input, %s runs per message\n' \
    "$quorvenal" "$xloop" "$scale" "$rounds_n" "$round_runs" "$msg_runs"
  printf 'load average (1, 5, 15 min): %s at the start, %s at the end; %s cores\n\n' \
    "$load_start" "$load_end" "$(nproc)"
  echo "| measure | cat | C copy | quorvenal | q / cat | q / copy | target | result |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: | --- | --- |"
  msg_kib=$(awk -v n="$(size_of "$msg")" 'BEGIN { printf "%.1f", n / 1024 }')
  row "message ($msg_kib KiB): instructions (Ir)" 1 copy:1.2 "≤ 1.2 × copy" "${ir[@]}"
  row "message: wall median (µs)" 1000000 cat:1 "≤ cat" "${w_msg[@]}"
  round_row "body ($body_mib MiB) in a pipe: wall median (s)" 1.08 "tied: ≤ 1.08 × cat" "${r_body[@]:0:3}"
  round_row "headers ($hdr_mib MiB) in a pipe: wall median (s)" 1.5 "≤ 1.5 × cat" "${r_hdr[@]}"
  round_row "long line ($line_mib MiB) in a pipe: wall median (s)" - "" "${r_line[@]}"
  row "body: CPU of the stage, user + sys (s)" 1 cat:0.5 "≤ 0.5 × cat" "${u_body[1]}" "${u_body[3]}" "${u_body[5]}"
  row "headers: CPU of the stage, user + sys (s)" 1 - "" "${u_hdr[1]}" "${u_hdr[3]}" "${u_hdr[5]}"
  row "long line: CPU of the stage, user + sys (s)" 1 - "" "${u_line[1]}" "${u_line[3]}" "${u_line[5]}"
  row "message: peak RSS (KiB)" 1 plus:1024 "≤ cat + 1 MiB" "${u_msg[0]}" "${u_msg[2]}" "${u_msg[4]}"
  row "body: peak RSS (KiB)" 1 plus:1024 "≤ cat + 1 MiB" "${u_body[0]}" "${u_body[2]}" "${u_body[4]}"
  row "headers: peak RSS (KiB)" 1 plus:1024 "≤ cat + 1 MiB" "${u_hdr[0]}" "${u_hdr[2]}" "${u_hdr[4]}"
  row "long line: peak RSS (KiB)" 1 plus:1024 "≤ cat + 1 MiB" "${u_line[0]}" "${u_line[2]}" "${u_line[4]}"
  echo
  echo "A ratio from rounds is the median of the ratios within each round, their lowest and highest in brackets."

  echo
  if [ "$handoff" = yes ]; then
    # shellcheck disable=SC2016
    printf 'Hand-off, `quorvenal -x %s -r -- mailer`, against the shell pipe it replaces, `sh -c '"'"'quorvenal -x %s -r | mailer'"'"'`. The mailer is the C copy program in both, writing to /dev/null; the spool is in %s (%s).\n\n' \
      "$xloop" "$xloop" "$spool" "$spool_fs"
    echo "| measure | shell pipe | hand-off | hand-off / pipe | target | result |"
    echo "| --- | ---: | ---: | ---: | --- | --- |"
    pair_row "message: instructions, all processes (Ir)" 1 le "≤ pipe" "${h_ir[@]}"
    pair_row "message: wall median (µs)" 1000000 le "≤ pipe" "${h_msg[@]}"
    pair_row "message: peak RSS (KiB)" 1 - "" "${hu_msg[0]}" "${hu_msg[2]}"
    pair_round_row "message of $big_mib MiB from a pipe: wall median (s)" "${h_big[@]}"
    pair_row "message of $big_mib MiB: CPU of the delivery, user + sys (s)" 1 - "" "${hu_big[1]}" "${hu_big[3]}"
    pair_row "message of $big_mib MiB: peak RSS (KiB)" 1 "flat:1024:${hu_msg[2]}" \
      "≤ hand-off on the message + 1 MiB" "${hu_big[0]}" "${hu_big[2]}"
  else
    echo "Hand-off: $quorvenal does not hand a message to a mailer after \"--\"; not measured."
  fi

  echo
  echo "Body copy: the $body_mib MiB body in a pipe, in the same rounds as the table above."
  echo
  echo "| stage | wall median (s) | × cat, rounds | CPU of the stage, user + sys (s) | × cat |"
  echo "| --- | ---: | ---: | ---: | ---: |"
  copy_row cat "${r_body[0]}" "${u_body[1]}" "${u_body[1]}"
  copy_row "quorvenal, as measured above" "${r_body[2]}" "${u_body[5]}" "${u_body[1]}"
  for i in "${!copy_names[@]}"; do
    copy_row "${copy_names[i]}" "${r_body[3 + i]}" "${u_body[6 + 2 * i + 1]}" "${u_body[1]}"
  done

  echo
  case $hardening in
    none) echo "Hardening: QUORVENAL was given without QUORVENAL_PLAIN; not measured." ;;
    same)
      echo "Hardening: the builds with and without -DQUORVENAL_HARDENING are the same binary ($flags_on): the option changed nothing; no figures."
      ;;
    measured)
      printf 'Hardening: %s shows %s; %s shows %s%s.\n\n' "$quorvenal" "$flags_on" "$plain" "$flags_off" \
        "$([ "$flags_on" != "$flags_off" ] || echo ': the same flags, as far as the ELF shows them')"
      echo "| measure | plain | hardened | hardened / plain | target | result |"
      echo "| --- | ---: | ---: | ---: | --- | --- |"
      pair_row "message: instructions (Ir)" 1 - "" "${hd_ir[@]}"
      pair_row "message: the C copy's instructions (Ir)" 1 - "" "${hd_copy_ir[@]}"
      pair_row "message: wall median (µs)" 1000000 - "" "${hd_msg[@]}"
      pair_round_row "headers ($hdr_mib MiB) in a pipe: wall median (s)" "${hd_hdr[@]}"
      pair_row "headers: CPU of the stage, user + sys (s)" 1 - "" "${hd_u[1]}" "${hd_u[3]}"
      ;;
  esac
} >"$table"
cat "$table"
