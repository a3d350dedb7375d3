#!/bin/bash
# Measures `quorvenal -x list@example.org -r` side by side with cat(1) and
# a minimal C read/write copy program (bench/copy.c) in one run, and prints
# one Markdown table of figures and ratios:
#   1. one typical ~4 KiB list message: instructions (valgrind callgrind,
#      total Ir) and the median wall time of many runs (hyperfine);
#   2. a 1 GiB body, 3. ~256 MiB of header lines, 4. one 100 MiB Received:
#      line, each with the program in the middle of a pipe
#      (cat file | @STAGE@ | cat >/dev/null), median wall time;
#   5. the peak resident memory of each program on each input, and the
#      CPU time of the stage itself on the large inputs.
# The inputs are generated here, deterministically, into a temporary
# directory that is removed at the end.
#
# Environment:
#   QUORVENAL=path    the binary to measure (default: build one in build-bench/)
#   BENCH_SCALE=n     divide the large inputs by n for a quick run (default 1)
#   BENCH_RUNS=n      hyperfine runs of each large-input command (default 10)
#   BENCH_MSG_RUNS=n  hyperfine runs of each one-message command (default 2000)
#   TMPDIR            where the inputs go (needs about 1.5 GiB at full size)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
scale=${BENCH_SCALE:-1}
runs=${BENCH_RUNS:-10}
msg_runs=${BENCH_MSG_RUNS:-2000}

for tool in hyperfine valgrind /usr/bin/time cc; do
  command -v "$tool" >/dev/null || {
    echo "compare.sh: $tool is missing (tools/deps bench installs it)" >&2
    exit 2
  }
done

quorvenal=${QUORVENAL:-}
if [ -z "$quorvenal" ]; then
  build="$repo/build-bench"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target quorvenal -j "$(nproc)" >/dev/null
  quorvenal="$build/quorvenal"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvenal-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

cc -O2 -o "$tmp/copy" "$here/copy.c"

# The three pipe stages under test, as shell words.
names=(cat copy quorvenal)
cmds=("$(command -v cat)" "$(printf %q "$tmp/copy")" "$(printf %q "$quorvenal") -x list@example.org -r")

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

# 2. A large body after a short header block.
body_mib=$(mib 1024)
body=$tmp/body.eml
unit "$tmp/unit" 'out(sprintf("%08d the quick brown fox jumps over the lazy dog; body text passes.", i))'
{
  head -n 8 "$msg"
  printf 'Subject: large body\n\n'
  repeat "$tmp/unit" "$body_mib"
} >"$body"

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

size_of() { wc -c <"$1" | tr -d ' '; }

# Callgrind's total instruction count of one run on the message.
instructions() {
  # shellcheck disable=SC2086
  valgrind --tool=callgrind --callgrind-out-file=/dev/null $1 <"$msg" 2>&1 >/dev/null |
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}

# Runs hyperfine on the three stages, each in the shell template $1 where
# @STAGE@ stands for the stage; prints the three medians in seconds.
medians() {
  local template=$1 warmup=$2 count=$3 args=() i
  for i in 0 1 2; do
    args+=(-n "${names[$i]}" "${template//@STAGE@/${cmds[$i]}}")
  done
  # Its warnings (a command under 5 ms, outliers) are expected here.
  hyperfine --style none --warmup "$warmup" --runs "$count" --export-csv "$tmp/h.csv" \
    "${args[@]}" >/dev/null 2>"$tmp/hyperfine.log" || {
    cat "$tmp/hyperfine.log" >&2
    exit 1
  }
  # command,mean,stddev,median,user,system,min,max; the name may hold commas.
  awk -F, 'NR > 1 { printf "%s ", $(NF - 4) }' "$tmp/h.csv"
}

# usage TEMPLATE: runs the stage in the shell template three times under
# /usr/bin/time and prints, for cat, copy and quorvenal in turn, the peak
# resident set in KiB (the largest of the runs) and the CPU seconds,
# user plus system, of the stage alone (the median of the runs).
usage() {
  local template=$1 i r out=()
  for i in 0 1 2; do
    for r in 1 2 3; do
      bash -c "${template//@STAGE@//usr/bin/time -f %M,%U,%S -o $tmp/usage.$r ${cmds[$i]}}"
    done
    out+=("$(cut -d , -f 1 "$tmp"/usage.[123] | sort -n | tail -n 1)")
    out+=("$(awk -F , '{ printf "%.3f\n", $2 + $3 }' "$tmp"/usage.[123] | sort -n | sed -n 2p)")
  done
  echo "${out[@]}"
}

echo "compare.sh: measuring" >&2
q_msg=$(printf %q "$msg")
ir=()
for i in 0 1 2; do ir+=("$(instructions "${cmds[$i]}")"); done
read -r -a w_msg <<<"$(medians "@STAGE@ <$q_msg >/dev/null" 100 "$msg_runs")"
pipe() { echo "cat $(printf %q "$1") | @STAGE@ | cat >/dev/null"; }
read -r -a w_body <<<"$(medians "$(pipe "$body")" 1 "$runs")"
read -r -a w_hdr <<<"$(medians "$(pipe "$headers")" 1 "$runs")"
read -r -a w_line <<<"$(medians "$(pipe "$longline")" 1 "$runs")"
# Each gives: cat's RSS, cat's CPU, copy's RSS, copy's CPU, quorvenal's...
read -r -a u_msg <<<"$(usage "@STAGE@ <$q_msg >/dev/null")"
read -r -a u_body <<<"$(usage "$(pipe "$body")")"
read -r -a u_hdr <<<"$(usage "$(pipe "$headers")")"
read -r -a u_line <<<"$(usage "$(pipe "$longline")")"

# row LABEL UNIT FACTOR TARGET-KIND TARGET-TEXT CAT COPY QUORVENAL
# TARGET-KIND: copy:R (q <= R x copy), cat:R (q <= R x cat), plus:K
# (q <= cat + K), or - (no target).
row() {
  awk -v label="$1" -v factor="$2" -v kind="$3" -v target="$4" -v c="$5" -v k="$6" -v q="$7" '
  function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
  function fmt(x) { x *= factor; return x >= 100 ? sprintf("%.0f", x) : sprintf("%.3g", x) }
  BEGIN {
    split(kind, t, ":")
    verdict = "-"
    if (t[1] == "copy") verdict = q <= t[2] * k ? "met" : "missed"
    if (t[1] == "cat") verdict = q <= t[2] * c ? "met" : "missed"
    if (t[1] == "plus") verdict = q <= c + t[2] ? "met" : "missed"
    printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", label, fmt(c), fmt(k), fmt(q),
      ratio(q, c), ratio(q, k), target, verdict
  }'
}

printf '\nquorvenal: %s -x list@example.org -r; scale 1/%s; %s runs per large input, %s per message\n\n' \
  "$quorvenal" "$scale" "$runs" "$msg_runs"
echo "| measure | cat | C copy | quorvenal | q / cat | q / copy | target | result |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | --- | --- |"
msg_kib=$(awk -v n="$(size_of "$msg")" 'BEGIN { printf "%.1f", n / 1024 }')
row "message ($msg_kib KiB): instructions (Ir)" 1 copy:1.2 "≤ 1.2 × copy" "${ir[@]}"
row "message: wall median (µs)" 1000000 cat:1 "≤ cat" "${w_msg[@]}"
row "body ($body_mib MiB) in a pipe: wall median (s)" 1 cat:1 "≤ 1.0 × cat" "${w_body[@]}"
row "headers ($hdr_mib MiB) in a pipe: wall median (s)" 1 cat:1.5 "≤ 1.5 × cat" "${w_hdr[@]}"
row "long line ($line_mib MiB) in a pipe: wall median (s)" 1 - "" "${w_line[@]}"
row "body: CPU of the stage, user + sys (s)" 1 - "" "${u_body[1]}" "${u_body[3]}" "${u_body[5]}"
row "headers: CPU of the stage, user + sys (s)" 1 - "" "${u_hdr[1]}" "${u_hdr[3]}" "${u_hdr[5]}"
row "long line: CPU of the stage, user + sys (s)" 1 - "" "${u_line[1]}" "${u_line[3]}" "${u_line[5]}"
row "message: peak RSS (KiB)" 1 plus:1024 "≤ cat + 1 MiB" "${u_msg[0]}" "${u_msg[2]}" "${u_msg[4]}"
row "body: peak RSS (KiB)" 1 plus:1024 "≤ cat + 1 MiB" "${u_body[0]}" "${u_body[2]}" "${u_body[4]}"
row "headers: peak RSS (KiB)" 1 plus:1024 "≤ cat + 1 MiB" "${u_hdr[0]}" "${u_hdr[2]}" "${u_hdr[4]}"
row "long line: peak RSS (KiB)" 1 plus:1024 "≤ cat + 1 MiB" "${u_line[0]}" "${u_line[2]}" "${u_line[4]}"
