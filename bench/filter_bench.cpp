// The filter core in-process, without process start-up or pipes: the
// header block through filter_chunk and filter_end, fed in
// pieces of INBUFSIZE as read(2) would deliver them, written to /dev/null.
// Once the header block has ended the program moves the body without the
// filter, so no large body is measured here; a posting's short body comes
// in the piece that ends its header block, as it does from read(2). A
// change to the per-line path, to -k or to the list's own lines shows
// here first, in time per posting for the postings and in bytes per
// second for the large inputs.
//
// Every run has -x list@example.org -r, the stream form compare.sh
// measures; a benchmark adds the options of the line it stands for.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "header_filter.hpp"
#include "io.hpp"

namespace {

// --- Inputs ------------------------------------------------------------------

// The body of compare.sh's message, the same bytes.
std::string posting_body() {
  std::string s;
  char line[100];
  for (int i = 1; i <= 30; ++i) {
    std::snprintf(line, sizeof line,
                  "Line %02d of the body: one pass, constant memory, and no byte inspected "
                  "twice.\n",
                  i);
    s += line;
  }
  return s + "-- \nAlice\n";
}

// The fields the poster's mail program wrote, in two parts: a poster's
// Reply-To and Sender may stand between them.
const char authored_fields[] = "Message-ID: <20261222101540.GA4711@example.com>\n"
                               "Date: Tue, 22 Dec 2026 11:15:40 +0100\n"
                               "From: Alice Example <alice@example.com>\n"
                               "To: Example discussion list <list@example.org>\n"
                               "Subject: Re: Streaming filters and the cost of a pipe stage\n"
                               "In-Reply-To: <20261221183012.GB1234@example.net>\n"
                               "References: <20261221170001.GA1234@example.net>\n"
                               " <20261221183012.GB1234@example.net>\n";
const char mime_fields[] = "MIME-Version: 1.0\n"
                           "Content-Type: text/plain; charset=utf-8\n"
                           "Content-Transfer-Encoding: 8bit\n"
                           "User-Agent: Example Mail 4.2\n";

// compare.sh's typical message as a list receives it, 4.2 KiB: four
// Received: with continuation lines, a DKIM-Signature over seven fields,
// a spam report, Reply-To and Sender, 23 headers in all.
const char typical_trace[] =
    "Return-Path: <alice@example.com>\n"
    "Delivered-To: list@example.org\n"
    "Received: from mx.example.org (mx.example.org [192.0.2.10])\n"
    "\tby lists.example.org (Postfix) with ESMTPS id 4Dk2Lm5QzXz9sRq\n"
    "\tfor <list@example.org>; Tue, 22 Dec 2026 10:15:44 +0000 (UTC)\n"
    "Received: from localhost (localhost [127.0.0.1])\n"
    "\tby mx.example.org (Postfix) with ESMTP id 7C1E0200A4\n"
    "\tfor <list@example.org>; Tue, 22 Dec 2026 10:15:43 +0000 (UTC)\n"
    "Received: from mail-relay.example.net (mail-relay.example.net [198.51.100.23])\n"
    "\tby mx.example.org (Postfix) with ESMTPS id 5B2F3200A1\n"
    "\t(using TLSv1.3 with cipher TLS_AES_256_GCM_SHA384 (256/256 bits))\n"
    "\tfor <list@example.org>; Tue, 22 Dec 2026 10:15:42 +0000 (UTC)\n"
    "Received: from [203.0.113.5] (dsl-203-0-113-5.example.com [203.0.113.5])\n"
    "\tby mail-relay.example.net with ESMTPSA id 0A1B2C3D4E5F\n"
    "\tfor <list@example.org>; Tue, 22 Dec 2026 10:15:40 +0000\n"
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=sel2026;\n"
    "\th=from:to:subject:date:message-id:mime-version:content-type;\n"
    "\tbh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\n"
    "\tb=Ue3rN1tKq0ZxVb2Yc8Wd7Xe6Af5Bg4Ch3Di2Ej1Fk0Gl9Hm8In7Jo6Kp5Lq4Mr3Ns2Ot1Pu0\n"
    "\t Qv9Rw8Sx7Ty6Uz5Va4Wb3Xc2Yd1Ze0Af9Bg8Ch7Di6Ej5Fk4Gl3Hm2In1Jo0Kp9Lq8Mr7Ns6Ot5\n"
    "X-Spam-Status: No, score=-0.1 required=5.0 tests=DKIM_SIGNED,DKIM_VALID,\n"
    "\tDKIM_VALID_AU,SPF_HELO_NONE,SPF_PASS autolearn=ham autolearn_force=no\n"
    "\tversion=3.4.6\n"
    "X-Spam-Checker-Version: SpamAssassin 3.4.6 on mx.example.org\n";

// The same posting sent through the poster's Exim 4.96 with DKIM signing
// on and dkim_sign_headers unset. The signature is the one that Exim
// wrote, and its Received line too, but for the user's name: its h= lists
// the fields present and then every other name of Exim's default list
// once, so that it signs the absence of Sender, Reply-To and the seven
// list headers, each listed one more time than present. A posting from
// such a signer has no Reply-To or Sender of its own.
const char exim_trace[] =
    "Return-Path: <alice@example.com>\n"
    "Delivered-To: list@example.org\n"
    "Received: from mx.example.org (mx.example.org [192.0.2.10])\n"
    "\tby lists.example.org (Postfix) with ESMTPS id 4Dk2Lm5QzXz9sRq\n"
    "\tfor <list@example.org>; Tue, 22 Dec 2026 10:15:44 +0000 (UTC)\n"
    "Received: from mx.example.com ([198.51.100.23])\n"
    "\tby mx.example.org with esmtps (TLS1.3) tls TLS_AES_256_GCM_SHA384\n"
    "\t(Exim 4.96)\n"
    "\t(envelope-from <alice@example.com>)\n"
    "\tid 1xkP2Y-0000FH-1b\n"
    "\tfor list@example.org;\n"
    "\tTue, 22 Dec 2026 10:15:42 +0000\n"
    "X-Spam-Status: No, score=-0.1 required=5.0 tests=DKIM_SIGNED,DKIM_VALID,\n"
    "\tDKIM_VALID_AU,SPF_HELO_NONE,SPF_PASS autolearn=ham autolearn_force=no\n"
    "\tversion=3.4.6\n"
    "X-Spam-Checker-Version: SpamAssassin 3.4.6 on mx.example.org\n"
    "DKIM-Signature: v=1; a=rsa-sha256; q=dns/txt; c=relaxed/relaxed; d=example.com\n"
    "\t; s=sel2026; h=Content-Transfer-Encoding:Content-Type:MIME-Version:References\n"
    "\t:In-Reply-To:Subject:To:From:Date:Message-ID:Sender:Reply-To:Cc:Content-ID:\n"
    "\tContent-Description:Resent-Date:Resent-From:Resent-Sender:Resent-To:Resent-Cc\n"
    "\t:Resent-Message-ID:List-Id:List-Help:List-Unsubscribe:List-Subscribe:\n"
    "\tList-Post:List-Owner:List-Archive;\n"
    "\tbh=P0FSDLzd+VvdpXQEcuuNEEglOQZW/flYMMb06NwdLQY=; b=FOmnen02+B3gQFll9n+4Ip5X68\n"
    "\tkbM2dZFD95MU7G7y7rlwVeu+O1yiI86jDQW6VkWOOOwxm4HF2vl09XG++TiITuBICy8/sGopaYP77\n"
    "\tX6B8Xe4CuEjvu4aHl+33M/j5bVv5SSBi+B/V/wX4SmNX8KAKbmRW/tjQH7E1F3vxs3L8lr19CcCLa\n"
    "\tSS95OmbcWV9M5pj3R+i5fpZHomuXuJ9I2tchGLZ0kSFEJlitjHX9f8CbJHwj0GnfZKIp3/QTLv0U9\n"
    "\tnoVtpC+a/pcFttLqsIaJ/ol6KJLMANUbO6fWMpgrUcu5cYT2J3fXSXSxu62HaFzP6fWgbfGlcr07Z\n"
    "\tJs1alYYw==;\n"
    "Received: from alice by mx.example.com with local (Exim 4.96)\n"
    "\t(envelope-from <alice@example.com>)\n"
    "\tid 1xkP2Y-0000FG-0l\n"
    "\tfor list@example.org;\n"
    "\tTue, 22 Dec 2026 10:15:41 +0000\n";

// The same posting from Gmail: its DKIM-Signature signs six fields
// (h=mime-version:date:message-id:subject:from:to), Google's own
// X-Google-DKIM-Signature (which no verifier reads) and trace fields come
// with it, and the list's mail exchanger sealed an ARC set on arrival:
// two signatures for -k to read, the ARC-Message-Signature's h= the
// second.
const char gmail_headers[] =
    "Return-Path: <alice@gmail.com>\n"
    "Delivered-To: list@example.org\n"
    "Received: from mx.example.org (mx.example.org [192.0.2.10])\n"
    "\tby lists.example.org (Postfix) with ESMTPS id 4Dk2Lm5QzXz9sRq\n"
    "\tfor <list@example.org>; Tue, 22 Dec 2026 10:15:44 +0000 (UTC)\n"
    "ARC-Seal: i=1; a=rsa-sha256; t=1766398543; cv=none; d=example.org; s=arc2026;\n"
    "\tb=kQ3n8Zr1Vx5Lw0Ty7Ub2Ic9Od4Pe6Af5Bg4Ch3Di2Ej1Fk0Gl9Hm8In7Jo6Kp5Lq4Mr3Ns2Ot1\n"
    "\t Pu0Qv9Rw8Sx7Ty6Uz5Va4Wb3Xc2Yd1Ze0Af9Bg8Ch7Di6Ej5Fk4Gl3Hm2In1Jo0Kp9Lq8Mr7Ns6\n"
    "ARC-Message-Signature: i=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\n"
    "\ts=arc2026; t=1766398543;\n"
    "\th=to:subject:message-id:date:from:mime-version:dkim-signature;\n"
    "\tbh=P0FSDLzd+VvdpXQEcuuNEEglOQZW/flYMMb06NwdLQY=;\n"
    "\tb=Zr5Xq2Wn8Vm1Lk7Jh4Gf0Ds3Ap6Oi9Uy2Tr5Ew8Qz1Xc4Vb7Nm0Lk3Jh6Gf9Ds2Ap5Oi8Uy1Tr\n"
    "\t 4Ew7Qz0Xc3Vb6Nm9Lk2Jh5Gf8Ds1Ap4Oi7Uy0Tr3Ew6Qz9Xc2Vb5Nm8Lk1Jh4Gf7Ds0Ap3Oi6\n"
    "ARC-Authentication-Results: i=1; mx.example.org;\n"
    "\tdkim=pass header.d=gmail.com header.s=20230601 header.b=Fq3kL9xA;\n"
    "\tspf=pass (mx.example.org: domain of alice@gmail.com designates\n"
    "\t209.85.221.41 as permitted sender) smtp.mailfrom=alice@gmail.com;\n"
    "\tdmarc=pass (p=NONE sp=QUARANTINE dis=NONE) header.from=gmail.com\n"
    "Authentication-Results: mx.example.org;\n"
    "\tdkim=pass header.d=gmail.com header.s=20230601 header.b=Fq3kL9xA;\n"
    "\tspf=pass smtp.mailfrom=alice@gmail.com; dmarc=pass header.from=gmail.com\n"
    "Received: from mail-wr1-f41.google.com (mail-wr1-f41.google.com [209.85.221.41])\n"
    "\tby mx.example.org (Postfix) with ESMTPS id 5B2F3200A1\n"
    "\t(using TLSv1.3 with cipher TLS_AES_256_GCM_SHA384 (256/256 bits))\n"
    "\tfor <list@example.org>; Tue, 22 Dec 2026 10:15:42 +0000 (UTC)\n"
    "Received: by mail-wr1-f41.google.com with SMTP id ffacd0b85a97d-3a4f2c7d9e1so1234567f8f.3\n"
    "\tfor <list@example.org>; Tue, 22 Dec 2026 02:15:41 -0800 (PST)\n"
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;\n"
    "\td=gmail.com; s=20230601; t=1766398541; x=1767003341; darn=example.org;\n"
    "\th=mime-version:date:message-id:subject:from:to;\n"
    "\tbh=P0FSDLzd+VvdpXQEcuuNEEglOQZW/flYMMb06NwdLQY=;\n"
    "\tb=Fq3kL9xAa7Rb2Sc8Td4Ue0Vf6Wg1Xh7Yi3Zj9Ak5Bl1Cm7Dn3Eo9Fp5Gq1Hr7Is3Jt9Ku5Lv1Mw\n"
    "\t 7Nx3Oy9Pz5Qa1Rb7Sc3Td9Ue5Vf1Wg7Xh3Yi9Zj5Ak1Bl7Cm3Dn9Eo5Fp1Gq7Hr3Is9Jt5Ku1Lv\n"
    "\t 7Mw3Nx9Oy5Pz1Qa7Rb3Sc9Td5Ue1Vf7Wg3Xh9Yi5Zj1Ak7Bl3Cm9Dn5Eo1Fp7Gq3Hr9Is5Jt1K\n"
    "\t u7Lv3Mw9Nx5Oy1Pz7Qa3Rb9Sc5Td1Ue7Vf3Wg9Xh5Yi1Zj7Ak3Bl9Cm5Dn1Eo7Fp3Gq9Hr5Is1J\n"
    "\t t7Ku3Lv9Mw5Nx1Oy7Pz3Qa9Rb5Sc1Td7Ue3Vf9Wg5Xh1Yi7Zj3Ak9Bl5Cm1Dn7Eo3Fp9Gq5Hr1\n"
    "\t Is7Jt3Ku9Lv5Mw1Nx7Oy3Pz9Qa5Rb1Sc7Td3Ue9Vf5Wg1Xh7Yi3Zj9Ak5Bl1Cm7Dn3Eo9Fp==\n"
    "X-Google-DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;\n"
    "\td=1e100.net; s=20230601; t=1766398541; x=1767003341;\n"
    "\th=mime-version:date:message-id:subject:from:to:x-gm-message-state\n"
    "\t :from:to:cc:subject:date:message-id:reply-to;\n"
    "\tbh=P0FSDLzd+VvdpXQEcuuNEEglOQZW/flYMMb06NwdLQY=;\n"
    "\tb=Wg1Xh7Yi3Zj9Ak5Bl1Cm7Dn3Eo9Fp5Gq1Hr7Is3Jt9Ku5Lv1Mw7Nx3Oy9Pz5Qa1Rb7Sc3Td9Ue\n"
    "\t 5Vf1Wg7Xh3Yi9Zj5Ak1Bl7Cm3Dn9Eo5Fp1Gq7Hr3Is9Jt5Ku1Lv7Mw3Nx9Oy5Pz1Qa7Rb3Sc9\n"
    "\t Td5Ue1Vf7Wg3Xh9Yi5Zj1Ak7Bl3Cm9Dn5Eo1Fp7Gq3Hr9Is5Jt1Ku7Lv3Mw9Nx5Oy1Pz7Qa3R==\n"
    "X-Gm-Message-State: AOJu0YwQ7xK2mZ9pL4vN8rT1sB6cD3eF0gH5jJ2kM9nP4qR7sT0uV3w\n"
    "\tX6yZ1aB4cD7eF0gH3jJ6kM9nP2qR5sT8uV1wX4yZ7aB0cD3eF6gH9jJ2kM5nP8qR1sT4uV7wX0y\n"
    "X-Google-Smtp-Source: AGHT+IFq8K3mZ7pL1vN5rT9sB2cD6eF4gH0jJ8kM3nP7qR1sT5uV9wX2yZ\n"
    "X-Received: by 2002:a05:6000:1f8e:b0:3a4:e5b1:2c3d with SMTP id\n"
    "\tffacd0b85a97d-3a4f2c7d9e1mr9876543f8f.3.1766398541234;\n"
    "\tTue, 22 Dec 2026 02:15:41 -0800 (PST)\n"
    "MIME-Version: 1.0\n"
    "From: Alice Example <alice@gmail.com>\n"
    "Date: Tue, 22 Dec 2026 11:15:40 +0100\n"
    "Message-ID: <CAFq3kL9xA7Rb2Sc8Td4Ue0Vf6Wg1Xh7Yi3Zj9Ak5Bl1Cm@mail.gmail.com>\n"
    "Subject: Re: Streaming filters and the cost of a pipe stage\n"
    "To: Example discussion list <list@example.org>\n"
    "Content-Type: text/plain; charset=\"UTF-8\"\n"
    "\n";

// One group of header lines as a list sees them: removed ones with
// continuation lines (Received:, Return-Path:, Sender:, Precedence:,
// Reply-To, X-Loop) among kept ones, some of them folded too.
const char header_group[] =
    "Received: from relay.example.net (relay.example.net [192.0.2.17])\n"
    "\tby mx.example.org (Postfix) with ESMTPS id 4F2A1C0042\n"
    "\tfor <list@example.org>; Tue, 22 Dec 2026 10:15:42 +0000 (UTC)\n"
    "X-Spam-Status: No, score=-0.1 required=5.0 tests=DKIM_SIGNED,DKIM_VALID\n"
    "\tautolearn=ham autolearn_force=no version=3.4.6\n"
    "Return-Path: <poster@example.com>\n"
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=sel1;\n"
    "\th=from:to:subject:date:message-id; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\n"
    "\tb=Ue3rN1tKq0ZxVb2Yc8Wd7Xe6Af5Bg4Ch3Di2Ej1Fk0Gl9Hm8In7Jo6Kp5Lq4Mr3Ns2Ot1Pu0Qv\n"
    "Sender: list-bounces@example.org\n"
    "X-Mailer: Example Mail 4.2\n"
    "Precedence: list\n"
    "Message-ID: <000042.1766398542@example.com>\n"
    "Reply-To: poster@example.com\n"
    "X-Loop: list@example.org\n"
    "List-Id: <list.example.org>\n";

constexpr std::size_t input_size = 16u << 20;

std::string header_heavy() {
  std::string s;
  while (s.size() < input_size)
    s += header_group;
  return s + "\nA short body.\n";
}

// Long lines, each far longer than any buffer: removed, kept, and a
// removed header's long continuation line.
std::string long_lines() {
  std::string filler(input_size / 4, 'x');
  return "Received: from " + filler + "\n\t" + filler + "\nX-Long: " + filler +
         "\nSubject: " + filler + "\n\nbody\n";
}

// --- The run -----------------------------------------------------------------

// The options of one benchmark beyond -x list@example.org -r.
struct list_line {
  bool keep_signed = false;                                  // -k
  bool hand_off = false;                                     // the hand-off's loop watch
  std::vector<std::pair<char, std::string_view>> edits = {}; // -A, -a or -I, with its line
};

// The README's line: the list's List-Id on every copy, signatures kept.
const list_line readme_line = {.keep_signed = true,
                               .edits = {{'A', "List-Id: <list.example.org>"}}};

// The README's line with a List-Post where the posting has none and the
// list's own Reply-To in place of the poster's.
const list_line full_line = {.keep_signed = true,
                             .edits = {{'A', "List-Id: <list.example.org>"},
                                       {'a', "List-Post: <mailto:list@example.org>"},
                                       {'I', "Reply-To: list@example.org"}}};

// compare.sh's "-A and -I": two headers added, one removed, one replaced.
const list_line edits_line = {.edits = {{'A', "List-Id: <list.example.org>"},
                                        {'A', "List-Post: <mailto:list@example.org>"},
                                        {'I', "List-Unsubscribe-Post:"},
                                        {'I', "Mail-Followup-To: list@example.org"}}};

std::string captured;

ssize_t capture(int, const void *p, std::size_t n) {
  captured.append(static_cast<const char *>(p), n);
  return static_cast<ssize_t>(n);
}

// Filters input once per iteration as the program filters a message: the
// settings worked out, the pieces of INBUFSIZE, the end of the input, the
// flush. One run to memory first: a body that does not come out whole
// means the benchmark would time something else, and ends it.
// In process nothing asks the DNS: where the rules break a signature, the
// From domain is taken to enforce DMARC, as a lookup of a p=reject domain
// would say (compare.sh measures a real lookup against a server of its own).
dmarc_result enforcing_domain(std::string_view, int) {
  dmarc_result r{};
  r.verdict = dmarc_verdict::enforced;
  return r;
}

void run_filter(benchmark::State &state, const std::string &input, const list_line &line = {}) {
  static char xloop[] = "list@example.org";
  std::vector<header_edit> edits;
  for (auto [option, text] : line.edits) {
    std::size_t colon = text.find(':');
    auto kind = option == 'A'   ? header_edit::add
                : option == 'a' ? header_edit::add_if_absent
                                : header_edit::replace;
    bool removes_only = kind == header_edit::replace &&
                        text.find_first_not_of(" \t", colon + 1) == std::string_view::npos;
    edits.push_back({kind, text, colon, removes_only});
  }
  run_settings settings;
  settings.reply_to = true;
  settings.xloop_value = xloop;
  settings.detect_loops = line.hand_off;
  settings.keep_signed = line.keep_signed;
  settings.edits = edits.data();
  settings.edit_count = edits.size();

  static char buf[OUTBUFSIZE];
  auto filter = [&](out_stream &out) {
    filter_state fs(settings);
    fs.lookup = enforcing_domain;
    for (std::size_t at = 0; at < input.size(); at += INBUFSIZE) {
      std::size_t n = input.size() - at < INBUFSIZE ? input.size() - at : INBUFSIZE;
      filter_chunk(fs, input.data() + at, n, out);
    }
    filter_end(fs, out);
    out_flush(out);
  };

  captured.clear();
  out_stream to_memory{capture, -1, buf, sizeof buf, 0, "write()"};
  filter(to_memory);
  std::string_view body = std::string_view(input).substr(input.find("\n\n") + 2);
  if (!std::string_view(captured).ends_with(body)) {
    state.SkipWithError("the body did not come out whole");
    return;
  }

  int fd = open("/dev/null", O_WRONLY);
  if (fd < 0) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  out_stream out{::write, fd, buf, sizeof buf, 0, "write()"};
  for (auto _ : state)
    filter(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
  close(fd);
}

// --- The benchmarks ----------------------------------------------------------

const std::string &typical_posting() {
  static const std::string s = std::string(typical_trace) + authored_fields +
                               "Reply-To: Alice Example <alice@example.com>\n"
                               "Sender: alice@example.com\n" +
                               mime_fields + "Precedence: list\n\n" + posting_body();
  return s;
}

// The typical posting in the stream form alone: what the postings below
// cost beyond it is what -k and the list's lines cost.
void BM_posting_stream_form(benchmark::State &state) {
  run_filter(state, typical_posting());
}

// The typical posting through the README's line: the header block held,
// the signature's h= read, List-Id on top, the signed fields kept. The
// memory -k holds the block in is allocated once, as in a run of the
// program, and touched by the run before the timed ones: its page faults,
// which a run of the program pays, are not counted here.
void BM_posting_readme_line(benchmark::State &state) {
  run_filter(state, typical_posting(), readme_line);
}

// The same with -a and -I: their names folded at the start, every kept
// header compared with them, the poster's Reply-To, which the signature
// does not cover, replaced by the list's, and a List-Post added.
void BM_posting_list_headers(benchmark::State &state) {
  run_filter(state, typical_posting(), full_line);
}

// Exim's signature lists 28 names, present or not: a longer h= to read,
// more names to look up for every header, and List-Id, List-Post and
// Reply-To, whose absence it signs, left out, so that it stays valid.
void BM_posting_exim_signed(benchmark::State &state) {
  static const std::string input =
      std::string(exim_trace) + authored_fields + mime_fields + "\n" + posting_body();
  run_filter(state, input, full_line);
}

// Two signatures to read (Gmail's and the ARC set's), more trace fields
// and a longer header block, few names signed.
void BM_posting_gmail_signed(benchmark::State &state) {
  static const std::string input = gmail_headers + posting_body();
  run_filter(state, input, full_line);
}

// Header lines at 16 MiB: the per-line path, each line searched for its
// end and judged on its first bytes.
void BM_header_heavy(benchmark::State &state) {
  static const std::string input = header_heavy();
  run_filter(state, input);
}

// The hand-off also reads every X-Loop header for our own value before
// the mailer may run, in the same walk through the header block; this is
// the filter as the hand-off runs it, to set beside BM_header_heavy.
void BM_header_heavy_hand_off(benchmark::State &state) {
  static const std::string input = header_heavy();
  run_filter(state, input, {.hand_off = true});
}

// The same lines with compare.sh's -A and -I: each kept line is also
// compared with the names of -I that share its first byte, and the names
// longer than the known ones make lines be judged on more bytes.
void BM_header_heavy_list_headers(benchmark::State &state) {
  static const std::string input = header_heavy();
  run_filter(state, input, edits_line);
}

// Lines far longer than any buffer: judged on their first bytes, the rest
// streamed through or dropped, never held whole.
void BM_long_lines(benchmark::State &state) {
  static const std::string input = long_lines();
  run_filter(state, input);
}

BENCHMARK(BM_posting_stream_form)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_posting_readme_line)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_posting_list_headers)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_posting_exim_signed)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_posting_gmail_signed)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_header_heavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_header_heavy_hand_off)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_header_heavy_list_headers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_long_lines)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
