#!/bin/bash
# Measures `quorvenal -x list@example.org -r` side by side with cat(1), a
# minimal C read/write copy program (bench/copy.c) and other forms of
# itself, and prints Markdown tables. hyperfine times every command (wall
# time, warm-up, medians, its JSON export); what is this project's own stays
# here: callgrind's instruction counts over every process, the CPU time and
# peak memory of one pipe stage (bench/rusage.c), the hand-off against the
# shell pipe, -k's DMARC lookup against a DNS server of the script's own
# (tests/dns/with_dns, as root), the body copy's ways, the hardening flags.
#
# Each table is a list of stages (its columns, the last one the stage the
# table is about) and each row one figure of every stage on one input,
# declared in one line at the end of this script:
#   ir    instructions, valgrind callgrind, summed over every process;
#   wall  wall time: BENCH_ROUNDS rounds, each one hyperfine run of every
#         stage in turn, in an order rotated from round to round, so that a
#         change in the machine's load falls on all of them; the median of
#         the rounds' medians;
#   cpu   the stage's own CPU time, user + system (median), and
#   rss   its peak resident set (the largest), both measured by
#         bench/rusage.c around the stage, one run of each stage a round.
# A row gives the last stage's ratio to each stage before it: for wall and
# cpu the median of the ratios within each round, with their lowest and
# highest. The inputs are generated here, deterministically, into a
# temporary directory that is removed at the end. A row is printed only
# with all of its figures: a failing command or a missing figure ends the
# run with an error, and no table.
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
#   BENCH_ROUNDS=n        rounds of every wall, CPU and memory row (default 7)
#   BENCH_RUNS=n          hyperfine runs of each command a round (default 3)
#   BENCH_MSG_RUNS=n      hyperfine runs of each command on the message, over
#                         all rounds (default 2000)
#   BENCH_JSON=dir        keep there hyperfine's JSON export of every round
#                         (each run's time), named after its table and row
#   TMPDIR                where the inputs go (needs about 1.6 GiB at full
#                         size), and where the hand-off spools the message
set -euo pipefail
shopt -s inherit_errexit

# The hand-off rows drop a looping posting, which quorvenal says in the
# mail log: as root, where a syslog daemon listens at /dev/log, the
# script runs in a mount namespace of its own where /dev/log is /dev/null,
# so that its runs do not write to this machine's mail log.
if [ "$(id -u)" -eq 0 ] && [ -e /dev/log ] && [ -z "${BENCH_QUIET_LOG:-}" ] &&
  command -v unshare >/dev/null; then
  export BENCH_QUIET_LOG=1
  # shellcheck disable=SC2016 # the inner shell expands them
  exec unshare --mount --propagation private /bin/bash -c \
    'mount --bind /dev/null /dev/log && exec /bin/bash "$0" "$@"' "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
scale=${BENCH_SCALE:-1} rounds_n=${BENCH_ROUNDS:-7} round_runs=${BENCH_RUNS:-3}
msg_runs=${BENCH_MSG_RUNS:-2000} json_dir=${BENCH_JSON:-} tmpdir=${TMPDIR:-/tmp}
xloop=list@example.org
# A pipeline run under this shell fails when any of its stages fails.
pipe_shell=(bash --norc -o pipefail)
# What is measured runs in this environment alone: every byte of the
# environment costs instructions at each process's start-up, so the
# counts would otherwise change with the caller's.
clean_env=(env -i PATH=/usr/bin:/bin "TMPDIR=$tmpdir")

for tool in hyperfine valgrind cc cmake readelf cmp; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing (tools/deps bench installs it)" >&2; exit 2; }
done
fail() {
  echo "compare.sh: $*" >&2
  exit 1
}
hyperfine=$(command -v hyperfine) valgrind=$(command -v valgrind) cat=$(command -v cat)

# build DIR HARDENING: a Release build of the program in DIR.
build() {
  cmake -S "$repo" -B "$1" -DCMAKE_BUILD_TYPE=Release -DQUORVENAL_HARDENING="$2" >/dev/null
  cmake --build "$1" --target quorvenal -j "$(nproc)" >/dev/null
  echo "$1/quorvenal"
}

quorvenal=${QUORVENAL:-} plain=${QUORVENAL_PLAIN:-} base=${QUORVENAL_BASE:-}
if [ -z "$quorvenal" ]; then
  quorvenal=$(build "$repo/build-bench" ON)
  [ -n "$plain" ] || plain=$(build "$repo/build-bench-plain" OFF)
fi
for b in "$quorvenal" "$plain" "$base"; do
  [ -z "$b" ] || [ -x "$b" ] || fail "$b is not an executable"
done
[ -z "$json_dir" ] || mkdir -p "$json_dir"

tmp=$(mktemp -d "$tmpdir/quorvenal-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The C copy is built as the program is by default, with Debian's
# hardening flags (cmake/hardening.cmake), so that the main table compares
# like with like; the hardening table also has it built without them.
hardened_cflags=(-fstack-protector-strong -D_FORTIFY_SOURCE=2 -fPIE -pie "-Wl,-z,relro" "-Wl,-z,now")
cc -O2 "${hardened_cflags[@]}" -o "$tmp/copy" "$here/copy.c"
cc -O2 -o "$tmp/copy-plain" "$here/copy.c"
cc -O2 -o "$tmp/bodycopy" "$here/bodycopy.c"
cc -O2 -shared -fPIC -o "$tmp/nosplice.so" "$here/nosplice.c"
cc -O2 -o "$tmp/rusage" "$here/rusage.c"

q() { printf %q "$1"; }

mib() { echo $(($1 / scale > 0 ? $1 / scale : 1)); } # size in MiB after scaling, at least 1

repeat() { # repeat FILE COUNT: FILE's bytes COUNT times on stdout
  local i
  for ((i = 0; i < $2; i++)); do cat "$1"; done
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

# A typical message as a list receives it: four Received: with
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

# A large body after a short header block (ten lines), of MiB.
unit "$tmp/unit.body" 'out(sprintf("%08d the quick brown fox jumps over the lazy dog; body text passes.", i))'
body_message() { { head -n 8 "$msg"; printf 'Subject: large body\n\n'; repeat "$tmp/unit.body" "$2"; } >"$1"; }
body_mib=$(mib 1024) big_mib=$(mib 100) hdr_mib=$(mib 256) line_mib=$(mib 100)
body_message "$tmp/body.eml" "$body_mib"
# A 100 MiB message for the hand-off: a large attachment, in effect.
body_message "$tmp/big.eml" "$big_mib"

# Almost nothing but header lines: removed ones (Received:, Return-Path:,
# Sender:, Precedence:, Reply-To, X-Loop) and kept ones, many with
# continuation lines; 256 MiB for the pipe, 4 MiB for callgrind.
unit "$tmp/unit.hdr" '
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
header_message() { { repeat "$tmp/unit.hdr" "$2"; printf '\nA short body.\n'; } >"$1"; }
header_message "$tmp/headers.eml" "$hdr_mib"
header_message "$tmp/headers4.eml" 4

# One 100 MiB Received: line, then ordinary headers and a body.
{
  printf 'Received: from '
  head -c "$((line_mib * 1048576))" /dev/zero | tr '\0' 'x'
  printf '\n'
  sed -n '/^Message-ID:/,$p' "$msg"
} >"$tmp/longline.eml"

# Two signed postings for -k, the bytes of bench/filter_bench.cpp's: the
# message as sent through the poster's Exim 4.96 with DKIM signing on and
# dkim_sign_headers unset (its h= signs the absence of Sender, Reply-To
# and the list headers, so the README's List-Id breaks it), and a posting
# from Gmail with the ARC set the list's mail exchanger sealed (its h=
# signs six fields the list leaves alone). Both came in as the message
# did, through the list's mail exchanger: its first five lines, but for
# the Return-Path of Gmail's.
signed_body() { sed '1,/^$/d' "$msg"; }
{
  head -n 5 "$msg"
  cat <<'EOF'
Received: from mx.example.com ([198.51.100.23])
	by mx.example.org with esmtps (TLS1.3) tls TLS_AES_256_GCM_SHA384
	(Exim 4.96)
	(envelope-from <alice@example.com>)
	id 1xkP2Y-0000FH-1b
	for list@example.org;
	Tue, 22 Dec 2026 10:15:42 +0000
EOF
  sed -n '/^X-Spam-Status:/,/^X-Spam-Checker-Version:/p' "$msg"
  cat <<'EOF'
DKIM-Signature: v=1; a=rsa-sha256; q=dns/txt; c=relaxed/relaxed; d=example.com
	; s=sel2026; h=Content-Transfer-Encoding:Content-Type:MIME-Version:References
	:In-Reply-To:Subject:To:From:Date:Message-ID:Sender:Reply-To:Cc:Content-ID:
	Content-Description:Resent-Date:Resent-From:Resent-Sender:Resent-To:Resent-Cc
	:Resent-Message-ID:List-Id:List-Help:List-Unsubscribe:List-Subscribe:
	List-Post:List-Owner:List-Archive;
	bh=P0FSDLzd+VvdpXQEcuuNEEglOQZW/flYMMb06NwdLQY=; b=FOmnen02+B3gQFll9n+4Ip5X68
	kbM2dZFD95MU7G7y7rlwVeu+O1yiI86jDQW6VkWOOOwxm4HF2vl09XG++TiITuBICy8/sGopaYP77
	X6B8Xe4CuEjvu4aHl+33M/j5bVv5SSBi+B/V/wX4SmNX8KAKbmRW/tjQH7E1F3vxs3L8lr19CcCLa
	SS95OmbcWV9M5pj3R+i5fpZHomuXuJ9I2tchGLZ0kSFEJlitjHX9f8CbJHwj0GnfZKIp3/QTLv0U9
	noVtpC+a/pcFttLqsIaJ/ol6KJLMANUbO6fWMpgrUcu5cYT2J3fXSXSxu62HaFzP6fWgbfGlcr07Z
	Js1alYYw==;
Received: from alice by mx.example.com with local (Exim 4.96)
	(envelope-from <alice@example.com>)
	id 1xkP2Y-0000FG-0l
	for list@example.org;
	Tue, 22 Dec 2026 10:15:41 +0000
EOF
  # The message's own fields but its Reply-To, Sender and Precedence.
  awk '/^Message-ID:/ { on = 1 } /^Reply-To:/ { on = 0 } on' "$msg"
  sed -n '/^MIME-Version:/,/^User-Agent:/p' "$msg"
  echo
  signed_body
} >"$tmp/exim.eml"
{
  echo 'Return-Path: <alice@gmail.com>'
  sed -n '2,5p' "$msg"
  cat <<'EOF'
ARC-Seal: i=1; a=rsa-sha256; t=1766398543; cv=none; d=example.org; s=arc2026;
	b=kQ3n8Zr1Vx5Lw0Ty7Ub2Ic9Od4Pe6Af5Bg4Ch3Di2Ej1Fk0Gl9Hm8In7Jo6Kp5Lq4Mr3Ns2Ot1
	 Pu0Qv9Rw8Sx7Ty6Uz5Va4Wb3Xc2Yd1Ze0Af9Bg8Ch7Di6Ej5Fk4Gl3Hm2In1Jo0Kp9Lq8Mr7Ns6
ARC-Message-Signature: i=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;
	s=arc2026; t=1766398543;
	h=to:subject:message-id:date:from:mime-version:dkim-signature;
	bh=P0FSDLzd+VvdpXQEcuuNEEglOQZW/flYMMb06NwdLQY=;
	b=Zr5Xq2Wn8Vm1Lk7Jh4Gf0Ds3Ap6Oi9Uy2Tr5Ew8Qz1Xc4Vb7Nm0Lk3Jh6Gf9Ds2Ap5Oi8Uy1Tr
	 4Ew7Qz0Xc3Vb6Nm9Lk2Jh5Gf8Ds1Ap4Oi7Uy0Tr3Ew6Qz9Xc2Vb5Nm8Lk1Jh4Gf7Ds0Ap3Oi6
ARC-Authentication-Results: i=1; mx.example.org;
	dkim=pass header.d=gmail.com header.s=20230601 header.b=Fq3kL9xA;
	spf=pass (mx.example.org: domain of alice@gmail.com designates
	209.85.221.41 as permitted sender) smtp.mailfrom=alice@gmail.com;
	dmarc=pass (p=NONE sp=QUARANTINE dis=NONE) header.from=gmail.com
Authentication-Results: mx.example.org;
	dkim=pass header.d=gmail.com header.s=20230601 header.b=Fq3kL9xA;
	spf=pass smtp.mailfrom=alice@gmail.com; dmarc=pass header.from=gmail.com
Received: from mail-wr1-f41.google.com (mail-wr1-f41.google.com [209.85.221.41])
	by mx.example.org (Postfix) with ESMTPS id 5B2F3200A1
	(using TLSv1.3 with cipher TLS_AES_256_GCM_SHA384 (256/256 bits))
	for <list@example.org>; Tue, 22 Dec 2026 10:15:42 +0000 (UTC)
Received: by mail-wr1-f41.google.com with SMTP id ffacd0b85a97d-3a4f2c7d9e1so1234567f8f.3
	for <list@example.org>; Tue, 22 Dec 2026 02:15:41 -0800 (PST)
DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;
	d=gmail.com; s=20230601; t=1766398541; x=1767003341; darn=example.org;
	h=mime-version:date:message-id:subject:from:to;
	bh=P0FSDLzd+VvdpXQEcuuNEEglOQZW/flYMMb06NwdLQY=;
	b=Fq3kL9xAa7Rb2Sc8Td4Ue0Vf6Wg1Xh7Yi3Zj9Ak5Bl1Cm7Dn3Eo9Fp5Gq1Hr7Is3Jt9Ku5Lv1Mw
	 7Nx3Oy9Pz5Qa1Rb7Sc3Td9Ue5Vf1Wg7Xh3Yi9Zj5Ak1Bl7Cm3Dn9Eo5Fp1Gq7Hr3Is9Jt5Ku1Lv
	 7Mw3Nx9Oy5Pz1Qa7Rb3Sc9Td5Ue1Vf7Wg3Xh9Yi5Zj1Ak7Bl3Cm9Dn5Eo1Fp7Gq3Hr9Is5Jt1K
	 u7Lv3Mw9Nx5Oy1Pz7Qa3Rb9Sc5Td1Ue7Vf3Wg9Xh5Yi1Zj7Ak3Bl9Cm5Dn1Eo7Fp3Gq9Hr5Is1J
	 t7Ku3Lv9Mw5Nx1Oy7Pz3Qa9Rb5Sc1Td7Ue3Vf9Wg5Xh1Yi7Zj3Ak9Bl5Cm1Dn7Eo3Fp9Gq5Hr1
	 Is7Jt3Ku9Lv5Mw1Nx7Oy3Pz9Qa5Rb1Sc7Td3Ue9Vf5Wg1Xh7Yi3Zj9Ak5Bl1Cm7Dn3Eo9Fp==
X-Google-DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;
	d=1e100.net; s=20230601; t=1766398541; x=1767003341;
	h=mime-version:date:message-id:subject:from:to:x-gm-message-state
	 :from:to:cc:subject:date:message-id:reply-to;
	bh=P0FSDLzd+VvdpXQEcuuNEEglOQZW/flYMMb06NwdLQY=;
	b=Wg1Xh7Yi3Zj9Ak5Bl1Cm7Dn3Eo9Fp5Gq1Hr7Is3Jt9Ku5Lv1Mw7Nx3Oy9Pz5Qa1Rb7Sc3Td9Ue
	 5Vf1Wg7Xh3Yi9Zj5Ak1Bl7Cm3Dn9Eo5Fp1Gq7Hr3Is9Jt5Ku1Lv7Mw3Nx9Oy5Pz1Qa7Rb3Sc9
	 Td5Ue1Vf7Wg3Xh9Yi5Zj1Ak7Bl3Cm9Dn5Eo1Fp7Gq3Hr9Is5Jt1Ku7Lv3Mw9Nx5Oy1Pz7Qa3R==
X-Gm-Message-State: AOJu0YwQ7xK2mZ9pL4vN8rT1sB6cD3eF0gH5jJ2kM9nP4qR7sT0uV3w
	X6yZ1aB4cD7eF0gH3jJ6kM9nP2qR5sT8uV1wX4yZ7aB0cD3eF6gH9jJ2kM5nP8qR1sT4uV7wX0y
X-Google-Smtp-Source: AGHT+IFq8K3mZ7pL1vN5rT9sB2cD6eF4gH0jJ8kM3nP7qR1sT5uV9wX2yZ
X-Received: by 2002:a05:6000:1f8e:b0:3a4:e5b1:2c3d with SMTP id
	ffacd0b85a97d-3a4f2c7d9e1mr9876543f8f.3.1766398541234;
	Tue, 22 Dec 2026 02:15:41 -0800 (PST)
MIME-Version: 1.0
From: Alice Example <alice@gmail.com>
Date: Tue, 22 Dec 2026 11:15:40 +0100
Message-ID: <CAFq3kL9xA7Rb2Sc8Td4Ue0Vf6Wg1Xh7Yi3Zj9Ak5Bl1Cm@mail.gmail.com>
Subject: Re: Streaming filters and the cost of a pipe stage
To: Example discussion list <list@example.org>
Content-Type: text/plain; charset="UTF-8"
EOF
  echo
  signed_body
} >"$tmp/gmail.eml"
# The zone of the DNS server the lookup asks, the script's own: the Exim
# posting's From domain rejects mail that fails DMARC. Any other name is
# not there, and no other name is asked (see expect_asks).
echo '_dmarc.example.com TXT "v=DMARC1; p=reject"' >"$tmp/dmarc.zone"

# input NAME DESCRIPTION TEMPLATE [RUNS WARMUP]: an input the rows name.
# TEMPLATE is the shell command a stage is measured in, @STAGE@ standing
# for the stage; RUNS is hyperfine's runs of each stage a round (default
# BENCH_RUNS) and WARMUP its warm-up runs in the first round (default 1).
declare -A desc feed runs warm
input() {
  desc[$1]=$2 feed[$1]=${3//@FILE@/$(q "$tmp/$1.eml")} runs[$1]=${4:-$round_runs} warm[$1]=${5:-1}
}
kib() { awk -v n="$(wc -c <"$1")" 'BEGIN { printf "%.1f", n / 1024 }'; } # a file's size in KiB
from_file='@STAGE@ <@FILE@ >/dev/null' in_pipe='cat @FILE@ | @STAGE@ | cat >/dev/null'
input message "message ($(kib "$msg") KiB)" "$from_file" $(((msg_runs + rounds_n - 1) / rounds_n)) 100
input headers4 "headers (4 MiB)" "$from_file"
input body "body ($body_mib MiB) in a pipe" "$in_pipe"
input headers "headers ($hdr_mib MiB) in a pipe" "$in_pipe"
input longline "long line ($line_mib MiB) in a pipe" "$in_pipe"
input big "message of $big_mib MiB from a pipe" 'cat @FILE@ | @STAGE@ >/dev/null'
input gmail "Gmail's posting ($(kib "$tmp/gmail.eml") KiB)" "$from_file" "${runs[message]}" 100
input exim "Exim's posting ($(kib "$tmp/exim.eml") KiB)" "$from_file" "${runs[message]}" 100

# The signed postings are measured inside tests/dns/with_dns: private
# network and mount namespaces where a DNS server of the script's own
# answers from the zone above, so that no run asks this machine's DNS.
# Where with_dns cannot run (it needs root and namespaces), their table is
# left out with its reason.
with_dns=("$repo/tests/dns/with_dns" "$tmp/dmarc.zone" "$tmp/queries" --)
declare -A inside=([gmail]=dns [exim]=dns)
around=()
dns_status=0
dns_refusal=$("${with_dns[@]}" true 2>&1) || dns_status=$?
[ "$dns_status" -eq 0 ] || [ "$dns_status" -eq 77 ] || fail "tests/dns/with_dns failed ($dns_status): $dns_refusal"

# on TEMPLATE COMMAND: the command in the template.
on() { echo "${1//@STAGE@/"$2"}"; }

# check_body INPUT COMMAND: the body of body.eml or big.eml comes out of
# COMMAND byte for byte, checked once; a stage that loses bytes would
# otherwise look fast.
declare -A checked
check_body() {
  local f=$tmp/$1.eml out_at
  [ -z "${checked["$1 $2"]:-}" ] || return 0
  checked["$1 $2"]=1
  # Its header block is its first ten lines: what the command makes of
  # them alone is where the body starts in its output.
  out_at=$("${pipe_shell[@]}" -c "head -n 10 $(q "$f") | $2 | wc -c") || fail "$2 failed on a header block"
  "${pipe_shell[@]}" -c "cat $(q "$f") | $2 | cmp -s -i $out_at:$(head -n 10 "$f" | wc -c) - $(q "$f")" ||
    fail "the body does not pass through $2 intact"
}

# expect_asks INPUT COMMAND QUESTIONS LIST_ID: run once on INPUT with the
# DNS server of the script's own, COMMAND asks exactly QUESTIONS ("TXT
# name" lines, or nothing), ends within 2 s and leaves List-Id in its
# output (yes) or out (no). A lookup that timed out would let the
# signatures win as well, after the resolver's first timeout (2.5 s), and
# the rows would measure the deadline instead of an answer.
expect_asks() {
  local asked ms has=no
  logged "$tmp/asks.log" "$2 failed on $1 with the DNS server of the script's own" \
    "${with_dns[@]}" "${pipe_shell[@]}" -c "start=\$(date +%s%N)
      $2 <$(q "$tmp/$1.eml") >$(q "$tmp/asked.eml")
      echo \$(((\$(date +%s%N) - start) / 1000000)) >$(q "$tmp/asks.ms")"
  asked=$(awk '{ print $2, $3 }' "$tmp/queries")
  [ "$asked" = "$3" ] || fail "$2 asked \"${asked:-nothing}\" on $1, not \"${3:-nothing}\""
  ms=$(cat "$tmp/asks.ms")
  [ "$ms" -lt 2000 ] || fail "$2 took $ms ms on $1: the DNS server's answer did not come back"
  if grep -q '^List-Id:' "$tmp/asked.eml"; then has=yes; fi
  [ "$has" = "$4" ] || fail "$2 on $1: List-Id in the output: $has, not $4"
}

# logged LOG WHAT COMMAND...: runs the command with its standard error in
# LOG, which is shown when it fails.
logged() {
  local log=$1 what=$2
  shift 2
  "$@" 2>"$log" || {
    cat "$log" >&2
    fail "$what"
  }
}

# instructions TEMPLATE COMMAND: callgrind's count of one run, the sum over
# every process the command starts and over both sides of each exec. The
# count so far is dumped before an exec, or it would be lost, and before a
# fork, or the child would count the parent's again.
instructions() {
  rm -f "$tmp"/cg.*
  logged "$tmp/valgrind.log" "valgrind failed on $2" "${around[@]}" "${clean_env[@]}" "${pipe_shell[@]}" -c "$(on "$1" \
    "$valgrind --tool=callgrind --trace-children=yes --dump-before='execv*' \
    --dump-before=fork --callgrind-out-file=$(q "$tmp")/cg.%p $2")"
  awk '/^summary:/ { n += $2; k++ } END { if (!k) exit 1; print n }' "$tmp"/cg.* ||
    fail "no instruction count for $2"
}

# rounds TEMPLATE RUNS WARMUP COMMAND...: BENCH_ROUNDS rounds, each one
# hyperfine run of every command in the template, in an order rotated by
# one from the round before. Prints a line per command: its median of each
# round, in seconds. hyperfine subtracts the shell's start-up.
rounds() {
  local template=$1 count=$2 warmup=$3 shell=sh r i j
  shift 3
  local -a cmd=("$@") args
  [[ $template != *"|"* ]] || shell="${pipe_shell[*]}"
  : >"$tmp/medians"
  for ((r = 0; r < rounds_n; r++)); do
    args=()
    for ((i = 0; i < $#; i++)); do
      j=$(((i + r) % $#))
      args+=(-n "$j ${titles[j]}" "$(on "$template" "${cmd[j]}")")
    done
    # Its warnings (a command under 5 ms, outliers) are expected here.
    logged "$tmp/hyperfine.log" "hyperfine failed" "${around[@]}" "${clean_env[@]}" "$hyperfine" --style none -S "$shell" \
      --warmup $((r ? 0 : warmup)) --runs "$count" --export-json "$tmp/round.json" "${args[@]}" >/dev/null
    [ -z "$json_dir" ] || cp "$tmp/round.json" "$json_dir/$row_id.$r.json"
    awk '/"command":/ { gsub(/"/, "", $2); c = $2 } /"median":/ { sub(/,$/, "", $2); print c, $2 }' \
      "$tmp/round.json" >>"$tmp/medians"
  done
  awk -v n=$# '{ m[$1] = m[$1] " " $2 } END { for (i = 0; i < n; i++) print substr(m[i], 2) }' "$tmp/medians"
}

# measure KIND INPUT COMMAND...: a line per command, its figure of each
# round. The CPU and memory figures come from the same runs, taken once
# for an input and a set of commands. The inputs of inside[] are measured
# with the DNS server of the script's own: valgrind and hyperfine run in
# its namespaces, and so only the commands they run are measured.
declare -A usage_runs=()
measure() {
  local kind=$1 input=$2 c i u
  shift 2
  local -a cmd=("$@") wrapped=()
  around=()
  [ -z "${inside[$input]:-}" ] || around=("${with_dns[@]}")
  case $kind in
    ir) for c; do instructions "${feed[$input]}" "$c"; done ;;
    wall) rounds "${feed[$input]}" "${runs[$input]}" "${warm[$input]}" "$@" ;;
    *)
      u=${usage_runs["$input $*"]:-}
      if [ -z "$u" ]; then
        u=$((${#usage_runs[@]} + 1))
        usage_runs["$input $*"]=$u
        for i in "${!cmd[@]}"; do wrapped+=("$(q "$tmp/rusage") $(q "$tmp/usage.$u.$i") ${cmd[i]}"); done
        rounds "${feed[$input]}" 1 0 "${wrapped[@]}" >/dev/null
      fi
      for i in "${!cmd[@]}"; do
        awk -F , -v kind="$kind" '{ printf "%s%s", (NR > 1 ? " " : ""), (kind == "rss" ? $1 : $2 + $3) }
          END { print "" }' "$tmp/usage.$u.$i"
      done
      ;;
  esac
}

# format KIND LABEL TARGET TITLE...: the Markdown row of the figures on
# standard input, a line per stage. TARGET is "R × TITLE" (the last stage's
# ratio to that stage at most R), "TITLE" (at most 1), "TITLE + K" (its
# figure at most that stage's plus K) or empty.
format() {
  local kind=$1 label=$2 target=$3 titles
  shift 3
  titles=$(printf '%s\t' "$@")
  awk -v kind="$kind" -v label="$label" -v target="$target" -v titles="$titles" '
    function sort(a, k,   i, j, t) {
      for (i = 2; i <= k; i++)
        for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    }
    function median(a, k) { sort(a, k); return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2 }
    function fmt(x) {
      if (kind == "wall" || kind == "cpu") x *= 1000
      return x >= 100 ? sprintf("%.0f", x) : sprintf("%.3g", x)
    }
    {
      if (NR > 1 && NF != k) exit 1
      k = NF
      for (r = 1; r <= NF; r++) {
        if ($r !~ /^[0-9]+([.][0-9]*)?([eE][-+]?[0-9]+)?$/) exit 1
        v[NR, r] = a[r] = $r
      }
      fig[NR] = median(a, k)
      if (kind == "rss") fig[NR] = a[k]
    }
    END {
      n = split(titles, title, "\t") - 1
      if (NR != n || !k) exit 1
      line = "| " label
      for (c = 1; c <= n; c++) line = line " | " fmt(fig[c])
      for (c = 1; c < n; c++) {
        text = "-"
        if (kind == "wall" || kind == "cpu") {
          for (r = 1; r <= k; r++) if (v[c, r] > 0) s[r] = v[n, r] / v[c, r]; else break
          # median() sorts them: the lowest first, the highest last.
          if (r > k) { ratio[c] = median(s, k); text = sprintf("%.2f (%.2f–%.2f)", ratio[c], s[1], s[k]) }
        } else if (fig[c] > 0) {
          ratio[c] = fig[n] / fig[c]
          text = sprintf("%.2f", ratio[c])
        }
        line = line " | " text
      }
      result = "-"
      if (target != "") {
        ref = target; limit = 1; plus = ""
        if (split(target, part, " × ") == 2) { limit = part[1]; ref = part[2] }
        else if (split(target, part, " [+] ") == 2) { ref = part[1]; plus = part[2] }
        for (c = 1; c < n; c++) if (title[c] == ref) rc = c
        if (!rc) exit 2
        if (plus != "") result = fig[n] <= fig[rc] + plus ? "met" : "missed"
        else if (rc in ratio) result = ratio[rc] <= limit + 0 ? "met" : "missed"
        target = "≤ " target
      }
      print line " | " target " | " result " |"
    }'
}

# table CAPTION TITLE COMMAND [TITLE COMMAND...]: starts a table of these
# stages, the last one the stage it is about.
tables=$tmp/tables
: >"$tables"
titles=() stages=() table_no=0 row_id=
table() {
  local t ratios=()
  printf '\n%s\n\n' "$1" >>"$tables"
  shift
  table_no=$((table_no + 1)) titles=() stages=()
  while [ $# -gt 0 ]; do
    titles+=("$1") stages+=("$2")
    shift 2
  done
  for t in "${titles[@]:0:${#titles[@]}-1}"; do ratios+=("${titles[-1]} / $t"); done
  {
    printf '| measure |'
    printf ' %s |' "${titles[@]}" "${ratios[@]}" target result
    printf '\n| --- |'
    printf ' ---: |%.0s' "${titles[@]}" "${ratios[@]}"
    printf ' --- | --- |\n'
  } >>"$tables"
}

# row KIND INPUT TARGET [NOTE [COMMAND...]]: one row of the table; the
# commands given stand in for the last stages'.
declare -A what=([ir]="instructions (Ir)" [wall]="wall median (ms)"
  [cpu]="CPU of the stage, user + sys (ms)" [rss]="peak RSS (KiB)")
row() {
  local kind=$1 input=$2 target=$3 note=${4:-} label c
  shift $(($# < 4 ? $# : 4))
  [ $# -le "${#stages[@]}" ] || fail "a row of $# stages in a table of ${#stages[@]}"
  [ -n "${what[$kind]:-}" ] || fail "no measure $kind"
  local -a cmds=("${stages[@]:0:${#stages[@]}-$#}" "$@")
  label="${desc[$input]}${note:+, $note}: ${what[$kind]}"
  row_id=$(printf %s "$table_no-$label" | tr -cs A-Za-z0-9 -)
  row_id=${row_id%-}
  echo "compare.sh: $label" >&2
  case $input in body | big) for c in "${cmds[@]}"; do check_body "$input" "$c"; done ;; esac
  measure "$kind" "$input" "${cmds[@]}" >"$tmp/figures"
  format "$kind" "$label" "$target" "${titles[@]}" <"$tmp/figures" >>"$tables" ||
    fail "\"$label\" lacks a figure ($(tr '\n' ' ' <"$tmp/figures")) or its target's stage; no table"
}

# What the ELF shows of the hardening flags: position independence, read-
# only relocations, immediate binding, the stack protector and fortified
# calls. It is read whole before it is searched: grep -q may end a pipe
# early, and pipefail would count the writer's SIGPIPE as a failure.
hardening_of() {
  local elf out=() n
  elf=$(readelf -hldW --dyn-syms "$1")
  if grep -q 'Type: *DYN' <<<"$elf"; then out+=(PIE); fi
  if grep -q GNU_RELRO <<<"$elf"; then out+=(RELRO); fi
  if grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$elf"; then out+=(BIND_NOW); fi
  if grep -q ' __stack_chk_fail' <<<"$elf"; then out+=(stack-protector); fi
  n=$(grep -v __stack_chk_fail <<<"$elf" | grep -Ec ' __[a-z0-9_]+_chk(@|$)' || true)
  # A fortified build calls a checked function only where the compiler
  # knows an object's size and could not prove the call safe.
  if [ "$n" -gt 0 ]; then out+=("FORTIFY ($n checked calls)"); else out+=("no checked (_chk) calls"); fi
  echo "${out[*]:-none}"
}

filter_of() { echo "$(q "$1") -x $xloop -r"; } # the stream form of a binary
copy=$(q "$tmp/copy")
filter=$(filter_of "$quorvenal")
# The hand-off against the pipe it replaces. The mailer is the C copy
# program in both, its output going to /dev/null: the same mailer reading
# the same bytes, so that what differs is only the shell and the pipe
# against the spool file and the exec.
shell_form="sh -c $(q "$filter | $copy")"
handoff_form="$filter -- $copy"
# With a few list headers added and replaced, and with -k.
list_filter="$filter -A $(q 'List-Id: <list.example.org>') -A $(q 'List-Post: <mailto:list@example.org>') \
-I $(q 'List-Unsubscribe-Post:') -I $(q 'Mail-Followup-To: list@example.org')"
signed_filter="$filter -k"

# The hand-off must deliver to the mailer what the pipe delivers; a binary
# from before the hand-off writes no file.
"$quorvenal" -x "$xloop" -r <"$msg" >"$tmp/piped" || fail "$quorvenal failed on the message"
# shellcheck disable=SC2016
"$quorvenal" -x "$xloop" -r -- sh -c 'cat >"$0"' "$tmp/handed" <"$msg" >/dev/null 2>"$tmp/handoff.log" || true
handoff=no
if [ -e "$tmp/handed" ]; then
  cmp -s "$tmp/piped" "$tmp/handed" || fail "the hand-off delivered other bytes than the pipe: $(cat "$tmp/handoff.log")"
  handoff=yes
fi

echo "compare.sh: measuring" >&2
table "quorvenal against cat and the C copy program; in a pipe: \`cat file | X | cat >/dev/null\`." \
  cat "$cat" "C copy" "$copy" quorvenal "$filter"
row ir message "1.2 × C copy"
row ir headers4 ""
row wall message "cat"
row wall body "1.08 × cat"
row wall headers "1.5 × cat"
row wall headers "1.5 × cat" "with -A and -I" "$list_filter"
row wall longline ""
row cpu body "0.5 × cat"
row cpu headers ""
row cpu longline ""
row rss message "cat + 1024 KiB"
row rss body "cat + 1024 KiB"
row rss headers "cat + 1024 KiB"
row rss longline "cat + 1024 KiB"

if [ "$handoff" = yes ]; then
  # shellcheck disable=SC2016
  table "Hand-off, \`quorvenal -x $xloop -r -- mailer\`, against the shell pipe it replaces, \`sh -c 'quorvenal -x $xloop -r | mailer'\`. The mailer is the C copy program in both, writing to /dev/null; the spool is in $tmpdir ($(df --output=fstype "$tmpdir" | tail -n 1))." \
    "shell pipe" "$shell_form" hand-off "$handoff_form"
  row ir message "shell pipe"
  row wall message "shell pipe"
  row rss message ""
  row wall big ""
  row cpu big ""
  row rss big "shell pipe + 1024 KiB"

  table "Forms and options against the stream form, \`quorvenal -x $xloop -r\`." \
    "stream form" "$filter" variant "$handoff_form"
  row ir headers4 "1.2 × stream form" "the hand-off"
  row ir headers4 "" "with -A and -I" "$list_filter"
  row ir message "1.3 × stream form" "-k (a signed posting)" "$signed_filter"
fi

if [ "$dns_status" -eq 0 ]; then
  readme_filter="$(q "$quorvenal") -k -x $xloop -r -A $(q 'List-Id: <list.example.org>')"
  # Gmail's signature covers nothing the list changes: nothing is asked
  # and List-Id is added. Exim's covers List-Id's absence: one question,
  # p=reject, and the signature wins. The stream form asks nothing.
  expect_asks gmail "$readme_filter" "" yes
  expect_asks exim "$readme_filter" "TXT _dmarc.example.com" no
  expect_asks exim "$filter" "" no
  table "-k where the list's rules would break a signature: the README's line, \`quorvenal -k -x $xloop -r -A 'List-Id: <list.example.org>'\`, against the stream form. Gmail's signature (and the ARC set) covers nothing the list changes, and nothing is asked; Exim's covers the absence of List-Id, so -k asks for the From domain's DMARC policy, one UDP question, gets p=reject and leaves List-Id out. Every run is inside tests/dns/with_dns, with a DNS server of the script's own in private network and mount namespaces: callgrind counts quorvenal alone, hyperfine's wall times include the server's answer." \
    "stream form" "$filter" "README's line" "$readme_filter"
  row ir gmail "1.3 × stream form"
  row ir exim ""
  row wall gmail ""
  row wall exim ""
else
  dns_refusal="-k where the rules would break a signature, with the DMARC lookup: not measured: $(sed -n 's/^SKIP: //p' <<<"$dns_refusal")"
  echo "compare.sh: $dns_refusal" >&2
  printf '\n%s\n' "$dns_refusal" >>"$tables"
fi

ways=(cat "$cat" read/write "env LD_PRELOAD=$(q "$tmp/nosplice.so") $filter")
[ -z "$base" ] || ways+=(QUORVENAL_BASE "$(filter_of "$base")")
ways+=("one splice" "$(q "$tmp/bodycopy") direct" "two splices" "$(q "$tmp/bodycopy") through" quorvenal "$filter")
table "Body copy, every way in the same rounds: read/write is quorvenal with splice(2) refused (bench/nosplice.c); one splice a chunk and two through a pipe of its own are bench/bodycopy.c direct and through${base:+; QUORVENAL_BASE is $base}." \
  "${ways[@]}"
row wall body ""
row cpu body ""

if [ -z "$plain" ]; then
  printf '\nHardening: QUORVENAL was given without QUORVENAL_PLAIN; not measured.\n' >>"$tables"
elif cmp -s "$quorvenal" "$plain"; then
  printf '\nHardening: the builds with and without -DQUORVENAL_HARDENING are the same binary (%s): the option changed nothing; no figures.\n' \
    "$(hardening_of "$quorvenal")" >>"$tables"
else
  table "Hardening: $quorvenal shows $(hardening_of "$quorvenal"); $plain shows $(hardening_of "$plain")." \
    plain "$(filter_of "$plain")" hardened "$filter"
  row ir message ""
  row ir message "" "the C copy" "$(q "$tmp/copy-plain")" "$copy"
  row wall message ""
  row wall headers ""
  row cpu headers ""
fi

printf '\nquorvenal: %s -x %s -r; scale 1/%s; %s rounds, each of %s runs of every stage on the large inputs and %s on the message\n' \
  "$quorvenal" "$xloop" "$scale" "$rounds_n" "$round_runs" "${runs[message]}"
printf 'load average (1, 5, 15 min): %s at the start, %s at the end; %s cores; %s, %s, Linux %s\n' \
  "$load_start" "$(load)" "$(nproc)" "$(hyperfine --version)" "$(valgrind --version)" "$(uname -r)"
echo "A ratio from rounds is the median of the ratios within each round, their lowest and highest in brackets."
cat "$tables"
