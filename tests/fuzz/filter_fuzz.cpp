// Fuzz target of the filter core (libFuzzer). The first bytes of an input
// choose the run, the rest is the message:
//
//   byte 0       bit 0: -r; bit 1: -x is given; bits 2-7: length L of
//                the X-Loop value (0-63)
//   L bytes      the X-Loop value; it ends at its first zero byte, as an
//                argument word would
//   1 byte       K: low 3 bits, the number of read sizes that follow
//   K bytes      read sizes, each byte + 1 (1-256), used in turn
//   1 byte       buffer size for filter_stream, byte + 1 (1-256)
//   the rest     the message
//
// Missing bytes count as zero. Each input is filtered whole, in the chosen
// read sizes, a byte at a time, and through filter_stream from a file,
// and every output is checked; a violation aborts with a message.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "header_filter.hpp"
#include "io.hpp"
#include "model.hpp"

namespace {

[[noreturn]] void violation(const char *what) {
  std::fprintf(stderr, "filter_fuzz: %s\n", what);
  std::abort();
}

void check(bool ok, const char *what) {
  if (!ok)
    violation(what);
}

struct run_input {
  model::options opt;
  std::vector<std::size_t> read_sizes;
  std::size_t stream_buffer = 1;
  std::string_view message;
};

run_input decode(const std::uint8_t *data, std::size_t size) {
  std::size_t pos = 0;
  auto next = [&]() -> std::uint8_t { return pos < size ? data[pos++] : 0; };
  run_input in;
  std::uint8_t flags = next();
  in.opt.reply_to = flags & 1;
  std::size_t value_len = flags >> 2;
  std::string value;
  for (std::size_t i = 0; i < value_len; ++i)
    value.push_back(static_cast<char>(next()));
  if (flags & 2)
    in.opt.xloop = value.substr(0, value.find('\0'));
  std::size_t sizes = next() & 7;
  for (std::size_t i = 0; i < sizes; ++i)
    in.read_sizes.push_back(std::size_t{next()} + 1);
  in.stream_buffer = std::size_t{next()} + 1;
  pos = std::min(pos, size);
  in.message = {reinterpret_cast<const char *>(data + pos), size - pos};
  return in;
}

// The output lands in a memory file, written by the program's own writer.
int out_fd = -1;
int in_fd = -1;
char out_buf[OUTBUFSIZE];
out_stream out{::write, -1, out_buf, sizeof out_buf, 0, "write()"};

void reset_output() {
  check(ftruncate(out_fd, 0) == 0 && lseek(out_fd, 0, SEEK_SET) == 0, "cannot reset output");
  out.fd = out_fd;
  out.len = 0;
}

std::string take_output() {
  out_flush(out);
  off_t len = lseek(out_fd, 0, SEEK_END);
  std::string s(static_cast<std::size_t>(len), '\0');
  check(pread(out_fd, s.data(), s.size(), 0) == len, "cannot read output back");
  return s;
}

// Each piece is copied to the end of an allocation, so that a read past
// the end of a piece is caught by AddressSanitizer.
std::string filter_in_pieces(const run_settings &settings, std::string_view message,
                             const std::vector<std::size_t> &sizes) {
  reset_output();
  std::size_t largest = std::min(*std::max_element(sizes.begin(), sizes.end()), message.size());
  std::unique_ptr<char[]> buf(new char[largest + 1]);
  char *const buf_end = buf.get() + largest + 1;
  filter_state state;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < message.size(); ++i) {
    std::size_t n = std::min(sizes[i % sizes.size()], message.size() - pos);
    std::memcpy(buf_end - n, message.data() + pos, n);
    filter_chunk(state, settings, buf_end - n, n, out);
    pos += n;
  }
  filter_end(state, settings, out);
  return take_output();
}

// The whole road of a run: reads from a file through a small buffer,
// then the body copy (splice cannot join two files, so read/write).
std::string filter_from_file(const run_settings &settings, std::string_view message,
                             std::size_t buffer_size) {
  check(ftruncate(in_fd, 0) == 0 && pwrite(in_fd, message.data(), message.size(), 0) ==
                                        static_cast<ssize_t>(message.size()),
        "cannot write input");
  check(lseek(in_fd, 0, SEEK_SET) == 0, "cannot rewind input");
  reset_output();
  std::unique_ptr<char[]> buf(new char[buffer_size]);
  in_stream in{::read, in_fd, nullptr, nullptr};
  filter_stream(settings, in, buf.get(), buffer_size, out);
  return take_output();
}

// The output's header block: no line of it begins with a removed name but
// the ones the filter adds, which appear exactly once. Only for X-Loop
// values without CR or LF: a value is written as given, so one with a line
// feed makes lines of its own.
void check_header_block(const model::options &opt, std::string_view head, bool ended) {
  std::string xloop_line = opt.xloop ? "X-Loop: " + *opt.xloop : "";
  int xloop_seen = 0;
  int bulk_seen = 0;
  for (std::string_view line : model::split_lines(head)) {
    std::string_view text = line;
    if (!text.empty() && text.back() == '\n')
      text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r')
      text.remove_suffix(1);
    if (opt.xloop && text == xloop_line) {
      ++xloop_seen;
      continue;
    }
    if (text == "Precedence: bulk") {
      ++bulk_seen;
      continue;
    }
    check(!model::is_removed(line, opt), "a removed header is in the output");
  }
  check(bulk_seen == (ended ? 1 : 0), "Precedence: bulk not exactly once");
  check(xloop_seen == (ended && opt.xloop ? 1 : 0), "own X-Loop line not exactly once");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (out_fd < 0) {
    out_fd = memfd_create("filter_fuzz_out", 0);
    in_fd = memfd_create("filter_fuzz_in", 0);
    check(out_fd >= 0 && in_fd >= 0, "memfd_create failed");
  }
  run_input in = decode(data, size);
  run_settings settings;
  settings.reply_to = in.opt.reply_to;
  settings.xloop_value = in.opt.xloop ? in.opt.xloop->c_str() : nullptr;

  model::result expected = model::filter(in.message, in.opt);

  // 1. The streaming filter agrees with the model.
  std::string whole = filter_in_pieces(settings, in.message, {in.message.size() + 1});
  check(whole == expected.output, "output differs from the model");

  // 2. Where the reads split the input changes nothing.
  if (!in.read_sizes.empty())
    check(filter_in_pieces(settings, in.message, in.read_sizes) == whole,
          "output depends on the chosen read sizes");
  check(filter_in_pieces(settings, in.message, {1}) == whole, "output differs in 1-byte reads");
  check(filter_from_file(settings, in.message, in.stream_buffer) == whole,
        "filter_stream output differs");

  // 3. Once the header block has ended, trailer and body follow byte for byte.
  std::string_view head = whole;
  if (expected.body_start) {
    std::string_view body = in.message.substr(*expected.body_start);
    std::string tail = model::trailer(in.opt, expected.blank_line) + std::string(body);
    check(whole.size() >= tail.size() &&
              whole.compare(whole.size() - tail.size(), tail.size(), tail) == 0,
          "trailer and body are not copied whole");
    head = std::string_view(whole).substr(0, whole.size() - body.size());
  }

  // 4. The output's header block carries what the filter promises.
  bool plain_value = !in.opt.xloop || in.opt.xloop->find_first_of("\r\n") == std::string::npos;
  if (plain_value)
    check_header_block(in.opt, head, expected.body_start.has_value());
  return 0;
}
