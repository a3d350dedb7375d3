// The filter core in-process, without process start-up or pipes: bytes
// per second through filter_chunk, fed in pieces of INBUFSIZE as read(2)
// would deliver them, written to /dev/null. A change to the per-byte path
// shows here first.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "header_filter.hpp"
#include "io.hpp"

namespace {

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

std::string body() {
  std::string s = "From: alice@example.com\nSubject: large body\n\n";
  while (s.size() < input_size)
    s += "00000042 the quick brown fox jumps over the lazy dog; body text passes.\n";
  return s;
}

// Long lines, each far longer than any buffer: removed, kept, and a
// removed header's long continuation line.
std::string long_lines() {
  std::string filler(input_size / 4, 'x');
  return "Received: from " + filler + "\n\t" + filler + "\nX-Long: " + filler +
         "\nSubject: " + filler + "\n\nbody\n";
}

void run_filter(benchmark::State &state, const std::string &input, bool hand_off = false) {
  static char xloop[] = "list@example.org";
  run_settings settings;
  settings.reply_to = true;
  settings.xloop_value = xloop;
  settings.detect_loops = hand_off;
  int fd = open("/dev/null", O_WRONLY);
  if (fd < 0) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  static char buf[OUTBUFSIZE];
  static out_stream out{::write, fd, buf, sizeof buf, 0, "write()"};
  out.fd = fd;
  out.len = 0;
  for (auto _ : state) {
    filter_state fs;
    for (std::size_t at = 0; at < input.size(); at += INBUFSIZE) {
      std::size_t n = input.size() - at < INBUFSIZE ? input.size() - at : INBUFSIZE;
      filter_chunk(fs, settings, input.data() + at, n, out);
    }
    filter_end(fs, settings, out);
    out_flush(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
  close(fd);
}

void BM_header_heavy(benchmark::State &state) {
  static const std::string input = header_heavy();
  run_filter(state, input);
}

void BM_body(benchmark::State &state) {
  static const std::string input = body();
  run_filter(state, input);
}

void BM_long_lines(benchmark::State &state) {
  static const std::string input = long_lines();
  run_filter(state, input);
}

// The hand-off also reads every X-Loop header for our own value before
// the mailer may run, in the same walk through the header block; this is
// the filter as the hand-off runs it, to set beside BM_header_heavy.
void BM_header_heavy_hand_off(benchmark::State &state) {
  static const std::string input = header_heavy();
  run_filter(state, input, true);
}

BENCHMARK(BM_header_heavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_header_heavy_hand_off)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_body)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_long_lines)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
