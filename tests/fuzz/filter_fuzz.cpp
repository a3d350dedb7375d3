// Fuzz target of the filter core (libFuzzer). The first bytes of an input
// choose the run, the rest is the message:
//
//   byte 0       the format's version: 1 or 2 (an input of another
//                version is left alone)
//   byte 1       bit 0: -r; bit 1: -x is given; bit 2: -k; bit 3: the
//                hand-off's loop watch; bits 4-6: the number E of header
//                words (-A, -a, -I)
//   byte 2       low 6 bits: length L of the X-Loop value (0-63)
//   L bytes      the X-Loop value; it ends at its first zero byte, as an
//                argument word would
//   E times      1 byte: bits 0-1 the option (0 -A, 1 -a, 2 and 3 -I),
//                bits 2-7 the length M of its word (0-63); then M bytes,
//                the word. A word the command line would refuse is left out.
//   1 byte       -k's bound: 0 the program's, else the byte times 32 bytes
//   1 byte       version 2: the From domain's DMARC policy where -k asks for
//                it: byte % 3 is 0 enforced, 1 not enforced, 2 no answer
//                (version 1: enforced)
//   1 byte       K: low 3 bits, the number of read sizes that follow
//   K bytes      read sizes, each byte + 1 (1-256), used in turn
//   1 byte       buffer size for filter_stream, byte + 1 (1-256)
//   1 byte       stalls of filter_stream's reads and writes: call i first
//                fails with EAGAIN when bit i % 4 is set, then with EINTR
//                when bit 4 + i % 4 is set, and then moves at most the
//                i-th read size (in turn; reversed for the writes)
//   the rest     the message
//
// Missing bytes count as zero. Each input is filtered whole, in the chosen
// read sizes, a byte at a time, and through filter_stream from a file,
// header block and body copy, with its reads and writes cut short and
// stalled as chosen (the descriptors are non-blocking, so EAGAIN is waited
// out), and every output and loop verdict is checked against the model; a
// violation aborts with a message.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "capture.hpp"
#include "fd.hpp"
#include "from_domain_of.hpp"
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

constexpr std::uint8_t format_version = 2;

struct run_input {
  bool known_version = false;
  model::options opt;
  bool watch_loops = false;
  std::vector<std::size_t> read_sizes;
  std::size_t stream_buffer = 1;
  std::uint8_t stalls = 0;
  std::string_view message;
};

bool same_letters(std::string_view a, std::string_view b) {
  return model::same_letters(a, b);
}

// As the command line takes a header word, or refuses it.
bool acceptable_word(const std::string &w) {
  std::size_t colon = w.find(':');
  if (colon == 0 || colon == std::string::npos || w.size() > 998)
    return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (w[i] < 33 || w[i] > 126)
      return false;
  if (w.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    return false;
  std::string name = w.substr(0, colon);
  return !same_letters(name, "X-Loop") && !same_letters(name, "Precedence");
}

run_input decode(const std::uint8_t *data, std::size_t size) {
  std::size_t pos = 0;
  auto next = [&]() -> std::uint8_t { return pos < size ? data[pos++] : 0; };
  run_input in;
  std::uint8_t version = next();
  in.known_version = version == 1 || version == format_version;
  std::uint8_t flags = next();
  in.opt.reply_to = flags & 1;
  in.opt.keep_signed = flags & 4;
  in.watch_loops = flags & 8;
  std::size_t words = (flags >> 4) & 7;
  std::size_t value_len = next() & 63;
  std::string value;
  for (std::size_t i = 0; i < value_len; ++i)
    value.push_back(static_cast<char>(next()));
  if (flags & 2)
    in.opt.xloop = value.substr(0, value.find('\0'));
  for (std::size_t i = 0; i < words; ++i) {
    std::uint8_t head = next();
    std::string word;
    for (std::size_t k = 0; k < std::size_t{head} >> 2; ++k)
      word.push_back(static_cast<char>(next()));
    static constexpr model::edit::kind_t kinds[] = {model::edit::add, model::edit::add_if_absent,
                                                    model::edit::replace, model::edit::replace};
    if (acceptable_word(word))
      in.opt.edits.push_back({kinds[head & 3], word});
  }
  std::uint8_t bound = next();
  if (bound != 0)
    in.opt.block_max = std::size_t{bound} * 32;
  if (version >= 2)
    in.opt.dmarc = static_cast<model::options::policy>(next() % 3);
  in.opt.from_domain = test_support::from_domain_of;
  std::size_t sizes = next() & 7;
  for (std::size_t i = 0; i < sizes; ++i)
    in.read_sizes.push_back(std::size_t{next()} + 1);
  in.stream_buffer = std::size_t{next()} + 1;
  in.stalls = next();
  pos = std::min(pos, size);
  in.message = {reinterpret_cast<const char *>(data + pos), size - pos};
  return in;
}

// The settings the command line would make of the chosen run.
struct settings_of {
  std::vector<header_edit> edits;
  run_settings s;
  explicit settings_of(const run_input &in) {
    for (const model::edit &e : in.opt.edits) {
      header_edit::kind_t kind = e.kind == model::edit::add             ? header_edit::add
                                 : e.kind == model::edit::add_if_absent ? header_edit::add_if_absent
                                                                        : header_edit::replace;
      edits.push_back({kind, e.line, e.line.find(':'), model::removes_only(e)});
    }
    s.reply_to = in.opt.reply_to;
    s.xloop_value = in.opt.xloop ? in.opt.xloop->c_str() : nullptr;
    s.detect_loops = in.watch_loops;
    s.keep_signed = in.opt.keep_signed;
    s.edits = edits.data();
    s.edit_count = edits.size();
  }
};

// The output lands in a memory file, written by the program's own writer.
test_support::captured_output *captured = nullptr;
int in_fd = -1;

out_stream &out() {
  return *captured->out;
}

void reset_output() {
  captured->clear();
  out().op = ::write;
}

std::string take_output() {
  return captured->contents();
}

// The results filter_stream's reads or writes get: call i may first fail
// with EAGAIN and then EINTR, as the stalls byte says, and then moves at
// most the i-th of the sizes (all it is asked when there are none).
struct pacer {
  std::vector<std::size_t> sizes;
  std::uint8_t stalls = 0;
  std::size_t call = 0;
  int stage = 0;

  // The count the call may move, or -1 with errno set.
  ssize_t next(std::size_t n) {
    const unsigned bit = call % 4;
    if (stage == 0) {
      stage = 1;
      if (stalls >> bit & 1) {
        errno = EAGAIN;
        return -1;
      }
    }
    if (stage == 1) {
      stage = 2;
      if (stalls >> (4 + bit) & 1) {
        errno = EINTR;
        return -1;
      }
    }
    stage = 0;
    std::size_t size = sizes.empty() ? n : sizes[call % sizes.size()];
    ++call;
    return static_cast<ssize_t>(std::min(n, size));
  }
};

pacer reads, writes;

ssize_t paced_read(int fd, void *p, std::size_t n) {
  ssize_t k = reads.next(n);
  return k < 0 ? k : ::read(fd, p, static_cast<std::size_t>(k));
}

ssize_t paced_write(int fd, const void *p, std::size_t n) {
  ssize_t k = writes.next(n);
  return k < 0 ? k : ::write(fd, p, static_cast<std::size_t>(k));
}

// Each piece is copied to the end of an allocation, so that a read past
// the end of a piece is caught by AddressSanitizer.
// What the loop watch said of the last run.
bool loop_verdict = false;

// The DMARC lookup of -k, answering as the input chose; never the DNS.
model::options::policy chosen_policy;
unsigned lookups = 0;

dmarc_result chosen_lookup(std::string_view, int) {
  ++lookups;
  dmarc_result r{};
  r.verdict = chosen_policy == model::options::policy::enforced       ? dmarc_verdict::enforced
              : chosen_policy == model::options::policy::not_enforced ? dmarc_verdict::not_enforced
                                                                      : dmarc_verdict::unanswered;
  return r;
}

std::string filter_in_pieces(const run_settings &settings, std::size_t block_max,
                             std::string_view message, const std::vector<std::size_t> &sizes) {
  reset_output();
  std::size_t largest = std::min(*std::max_element(sizes.begin(), sizes.end()), message.size());
  std::unique_ptr<char[]> buf(new char[largest + 1]);
  char *const buf_end = buf.get() + largest + 1;
  filter_state state(settings, block_max);
  state.lookup = chosen_lookup;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < message.size(); ++i) {
    std::size_t n = std::min(sizes[i % sizes.size()], message.size() - pos);
    std::memcpy(buf_end - n, message.data() + pos, n);
    filter_chunk(state, buf_end - n, n, out());
    pos += n;
  }
  filter_end(state, out());
  loop_verdict = state.watch.found;
  return take_output();
}

// The whole road of a run: reads from a file through a small buffer,
// then the body copy in copy_rest (a scripted read is never spliced), the
// reads and writes paced and stalled as the input chose.
std::string filter_from_file(const run_settings &settings, std::size_t block_max,
                             std::string_view message, std::size_t buffer_size,
                             const run_input &choice) {
  check(ftruncate(in_fd, 0) == 0 && pwrite(in_fd, message.data(), message.size(), 0) ==
                                        static_cast<ssize_t>(message.size()),
        "cannot write input");
  check(lseek(in_fd, 0, SEEK_SET) == 0, "cannot rewind input");
  reset_output();
  reads = {choice.read_sizes, choice.stalls};
  writes = {{choice.read_sizes.rbegin(), choice.read_sizes.rend()}, choice.stalls};
  out().op = paced_write;
  std::unique_ptr<char[]> buf(new char[buffer_size]);
  in_stream in{paced_read, in_fd};
  filter_state state(settings, block_max);
  state.lookup = chosen_lookup;
  loop_verdict = filter_stream(state, in, buf.get(), buffer_size, out());
  std::string result = take_output();
  out().op = ::write;
  return result;
}

// The output's header block, the list's own lines left out: no line of it
// begins with a removed name, so no Precedence and, with -x, no X-Loop.
// Only for X-Loop values without CR or LF: a value is written as given,
// so one with a line feed makes lines of its own.
void check_kept_lines(const model::options &opt, std::string_view kept) {
  for (std::string_view line : model::split_lines(kept))
    check(!model::is_removed(line, opt), "a removed header is in the output");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (!captured) {
    captured = new test_support::captured_output;
    in_fd = test_support::make_memfd("filter_fuzz_in").release();
    // EAGAIN is "not now" only on a non-blocking descriptor.
    test_support::set_nonblocking(in_fd, true);
    test_support::set_nonblocking(captured->fd.get(), true);
  }
  run_input in = decode(data, size);
  if (!in.known_version)
    return -1; // not added to the corpus
  settings_of made(in);
  const run_settings &settings = made.s;

  model::result expected = model::filter(in.message, in.opt);
  bool plain_value = !in.opt.xloop || in.opt.xloop->find_first_of("\r\n") == std::string::npos;
  bool watching = in.watch_loops && in.opt.xloop && plain_value;
  bool expected_loop = watching && model::loops(in.message, *in.opt.xloop);
  chosen_policy = in.opt.dmarc;
  lookups = 0;
  auto check_loop = [&](const char *what) {
    if (watching)
      check(loop_verdict == expected_loop, what);
    // The From domain's policy is asked for once, and only where the
    // rules would break a signature that counts.
    check(lookups == (expected.looked_up ? 1u : 0u), "lookups of the DMARC policy differ");
    lookups = 0;
  };

  // 1. The streaming filter agrees with the model.
  std::string whole =
      filter_in_pieces(settings, in.opt.block_max, in.message, {in.message.size() + 1});
  check(whole == expected.output, "output differs from the model");
  check_loop("loop verdict differs from the model");

  // 2. Where the reads split the input changes nothing.
  if (!in.read_sizes.empty()) {
    check(filter_in_pieces(settings, in.opt.block_max, in.message, in.read_sizes) == whole,
          "output depends on the chosen read sizes");
    check_loop("loop verdict depends on the chosen read sizes");
  }
  check(filter_in_pieces(settings, in.opt.block_max, in.message, {1}) == whole,
        "output differs in 1-byte reads");
  check_loop("loop verdict differs in 1-byte reads");
  check(filter_from_file(settings, in.opt.block_max, in.message, in.stream_buffer, in) == whole,
        "filter_stream output differs");
  check_loop("filter_stream's loop verdict differs");

  // 3. Once the header block has ended, the list's lines and the body
  // follow byte for byte: at the top with -k, else at the end.
  if (expected.body_start) {
    std::string body(in.message.substr(*expected.body_start));
    std::string tail = expected.blank_line + body;
    check(whole.size() >= tail.size() &&
              whole.compare(whole.size() - tail.size(), tail.size(), tail) == 0,
          "the body is not copied whole");
    std::string_view head = std::string_view(whole).substr(0, whole.size() - tail.size());
    if (expected.held) {
      std::string top = expected.envelope + expected.ours;
      check(head.substr(0, top.size()) == top, "the list's lines are not at the top");
    } else {
      check(head.size() >= expected.ours.size() &&
                head.substr(head.size() - expected.ours.size()) == expected.ours,
            "the list's lines do not end the header block");
      // 4. The output's header block carries what the filter promises.
      if (plain_value)
        check_kept_lines(in.opt, head.substr(0, head.size() - expected.ours.size()));
    }
  }
  return 0;
}
