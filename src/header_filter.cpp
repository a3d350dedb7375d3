#include "header_filter.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Headers that must not survive redistribution to a list: trace and
// bounce addresses belong to the poster's delivery, not to the list's,
// and the list sets its own Precedence. Each is compared with its colon.
constexpr std::string_view hdr_del[] = {
    "Return-Path:", "Received:", "Errors-To:", "Return-Receipt-To:", "Sender:", "Precedence:",
};

// Removed on request; compared without a colon, so X-Loop-Check: goes too.
constexpr std::string_view xloop_prefix = "X-Loop";
constexpr std::string_view reply_to_prefix = "Reply-To";

// ASCII case folding of letters only: folding every byte with | 0x20
// would make CR equal to '-' and a zero byte equal to a space.
constexpr unsigned char fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// The deciding bytes of a line, zero-padded to three words so that every
// name is compared in whole words, with no loop and no read past the line.
constexpr std::size_t window_words = 3;
static_assert(LONGEST_PREFIX <= window_words * 8);

// A name prepared for comparison with such words. Setting bit 0x20 maps
// the two cases of an ASCII letter onto each other and no other byte onto
// a letter, so it is set only where the name has letters: its other bytes
// ('-', ':') must match exactly, as with fold(). Bytes past the name are
// not compared. A name longer than the line meets the padding, and no
// name has a zero byte, so it does not match.
struct name_words {
  std::uint64_t value[window_words];
  std::uint64_t fold[window_words];
  std::uint64_t care[window_words];
};

constexpr bool is_letter(unsigned char c) {
  return fold(c) >= 'a' && fold(c) <= 'z';
}

constexpr name_words make_words(std::string_view name) {
  std::array<unsigned char, window_words * 8> value{}, folding{}, care{};
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    folding[i] = is_letter(c) ? 0x20 : 0;
    value[i] = static_cast<unsigned char>(c | folding[i]);
    care[i] = 0xff;
  }
  // As words loaded from memory, whatever the byte order.
  auto word = [](const std::array<unsigned char, window_words * 8> &bytes, std::size_t k) {
    std::array<unsigned char, 8> w{};
    for (std::size_t i = 0; i < 8; ++i)
      w[i] = bytes[8 * k + i];
    return std::bit_cast<std::uint64_t>(w);
  };
  name_words n{};
  for (std::size_t k = 0; k < window_words; ++k) {
    n.value[k] = word(value, k);
    n.fold[k] = word(folding, k);
    n.care[k] = word(care, k);
  }
  return n;
}

bool begins_with(const std::uint64_t (&w)[window_words], const name_words &name) {
  bool same = true;
  for (std::size_t k = 0; k < window_words; ++k)
    same = same && ((w[k] | name.fold[k]) & name.care[k]) == name.value[k];
  return same;
}

// The folded first letters of every name that may be removed. Most kept
// lines, continuation lines among them, are told apart by their first
// byte alone, and the header block is judged line by line.
constexpr auto first_letters = [] {
  std::array<bool, 256> set{};
  for (std::string_view name : hdr_del)
    set[fold(static_cast<unsigned char>(name[0]))] = true;
  set[fold(static_cast<unsigned char>(xloop_prefix[0]))] = true;
  set[fold(static_cast<unsigned char>(reply_to_prefix[0]))] = true;
  return set;
}();

constexpr auto hdr_del_words = [] {
  std::array<name_words, std::size(hdr_del)> words{};
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = make_words(hdr_del[i]);
  return words;
}();
constexpr name_words xloop_words = make_words(xloop_prefix);
constexpr name_words reply_to_words = make_words(reply_to_prefix);

// len is at most LONGEST_PREFIX: the line's deciding bytes.
bool is_removed(const run_settings &settings, const char *line, std::size_t len) {
  if (!first_letters[fold(static_cast<unsigned char>(line[0]))])
    return false;
  std::uint64_t w[window_words] = {};
  if (len == LONGEST_PREFIX) // the usual case, copied with a fixed size
    std::memcpy(w, line, LONGEST_PREFIX);
  else
    std::memcpy(w, line, len);
  if (settings.xloop_value && begins_with(w, xloop_words))
    return true;
  if (settings.reply_to && begins_with(w, reply_to_words))
    return true;
  for (const name_words &name : hdr_del_words)
    if (begins_with(w, name))
      return true;
  return false;
}

enum class verdict { end_of_headers_lf, end_of_headers_crlf, discard, keep };

// Judges a header-block line from its deciding bytes: its first n bytes,
// n being LONGEST_PREFIX or the length up to and including its line feed,
// or fewer when the input has ended. Updates `dropping` for a header line.
verdict judge(filter_state &state, const run_settings &settings, const char *line, std::size_t n) {
  if (line[0] == '\n')
    return verdict::end_of_headers_lf;
  if (n >= 2 && line[0] == '\r' && line[1] == '\n')
    return verdict::end_of_headers_crlf;
  // The empty-line tests come first: an empty line ends the header block
  // even in the middle of a removed header's continuation lines.
  if (state.dropping && (line[0] == ' ' || line[0] == '\t'))
    return verdict::discard;
  state.dropping = is_removed(settings, line, n);
  return state.dropping ? verdict::discard : verdict::keep;
}

void write_trailer(const run_settings &settings, std::string_view eol, out_stream &out) {
  if (settings.xloop_value) {
    out_put(out, "X-Loop: ", 8);
    out_put(out, settings.xloop_value, std::strlen(settings.xloop_value));
    out_put(out, eol.data(), eol.size());
  }
  out_put(out, "Precedence: bulk", 16);
  out_put(out, eol.data(), eol.size());
  // This line end stands for the empty line that ended the input's header block.
  out_put(out, eol.data(), eol.size());
}

// Moves the rest of the input to out without looking at it. Where either
// side is a pipe, splice(2) lets the kernel move the pages itself; where
// it cannot (an appending file, a file system without it) it fails at once
// with EINVAL and plain read/write takes over. Any other failure is real
// and is reported here: a later read would not always meet it again (a
// socket reports a reset once, then reads as the end of the input).
void copy_body(int in_fd, char *buf, std::size_t size, out_stream &out) {
  out_flush(out);
#ifdef __linux__
  for (;;) {
    ssize_t moved = splice(in_fd, nullptr, out.fd, nullptr, std::size_t{1} << 20, SPLICE_F_MOVE);
    if (moved > 0)
      continue;
    if (moved == 0)
      return;
    if (errno == EINTR)
      continue;
    if (errno == EINVAL || errno == ENOSYS)
      break;
    // One side is a pipe, and reading a pipe does not fail: unless the
    // input is the pipe, or the output's reader has gone, the input failed.
    int err = errno;
    struct stat st;
    bool in_is_pipe = fstat(in_fd, &st) == 0 && S_ISFIFO(st.st_mode);
    die_errno(in_is_pipe || err == EPIPE ? "write()" : "read()", err);
  }
#endif
  for (;;) {
    std::size_t n = read_input(in_fd, buf, size, out);
    if (n == 0)
      return;
    full_write(out.fd, buf, n);
  }
}

} // namespace

void filter_chunk(filter_state &state, const run_settings &settings, const char *data,
                  std::size_t n, out_stream &out) {
  const char *p = data;
  const char *const end = data + n;
  const char *run = data; // start of the bytes to be written that are not yet out

  while (p < end && state.in_headers) {
    if (state.fate != filter_state::undecided) {
      auto *nl = static_cast<const char *>(std::memchr(p, '\n', end - p));
      p = nl ? nl + 1 : end;
      if (state.fate == filter_state::discarding)
        run = p;
      if (nl)
        state.fate = filter_state::undecided;
      continue;
    }

    // The line's deciding bytes. Most lines begin in a piece with nothing
    // held: one search finds the line's end, and the line is judged in
    // place and passed over whole. A line whose deciding bytes straddle
    // pieces gathers them in `held`.
    const char *line = p;
    std::size_t window;
    const char *next; // where the bytes after the judged ones begin
    const char *nl;
    std::size_t avail = static_cast<std::size_t>(end - p);
    if (state.held_len == 0) {
      nl = static_cast<const char *>(std::memchr(p, '\n', avail));
      std::size_t len = nl ? static_cast<std::size_t>(nl - p + 1) : avail;
      window = len < LONGEST_PREFIX ? len : LONGEST_PREFIX;
      next = nl ? nl + 1 : end;
    } else {
      std::size_t want = LONGEST_PREFIX - state.held_len;
      std::size_t limit = avail < want ? avail : want;
      nl = static_cast<const char *>(std::memchr(p, '\n', limit));
      std::size_t taken = nl ? static_cast<std::size_t>(nl - p + 1) : limit;
      std::memcpy(state.held + state.held_len, p, taken);
      state.held_len = static_cast<unsigned char>(state.held_len + taken);
      line = state.held;
      window = state.held_len;
      next = p + taken;
    }
    if (!nl && window < LONGEST_PREFIX) {
      // The piece ends first: the bytes wait, what precedes them goes out.
      if (line == p) {
        std::memcpy(state.held, p, avail);
        state.held_len = static_cast<unsigned char>(avail);
      }
      out_put(out, run, static_cast<std::size_t>(p - run));
      run = end;
      break;
    }

    verdict v = judge(state, settings, line, window);
    if (v == verdict::keep && line == p) {
      p = next; // stays in the run of bytes to be written
      if (!nl)
        state.fate = filter_state::keeping;
      continue;
    }
    // The run ends before anything else is written or skipped.
    if (p != run)
      out_put(out, run, static_cast<std::size_t>(p - run));
    if (v == verdict::keep)
      out_put(out, state.held, state.held_len);
    state.held_len = 0;
    run = p = next;

    if (v == verdict::end_of_headers_lf || v == verdict::end_of_headers_crlf) {
      write_trailer(settings, v == verdict::end_of_headers_lf ? "\n" : "\r\n", out);
      state.in_headers = false;
    } else if (!nl) { // the rest of the line follows its verdict
      state.fate = v == verdict::keep ? filter_state::keeping : filter_state::discarding;
    }
  }
  out_put(out, run, static_cast<std::size_t>(end - run));
}

void filter_end(filter_state &state, const run_settings &settings, out_stream &out) {
  if (!state.in_headers || state.held_len == 0)
    return;
  // A last line shorter than every prefix: judged on what there is.
  if (judge(state, settings, state.held, state.held_len) == verdict::keep)
    out_put(out, state.held, state.held_len);
  state.held_len = 0;
}

void filter_stream(const run_settings &settings, char *buf, std::size_t size, int in_fd,
                   out_stream &out) {
  filter_state state;
  for (;;) {
    std::size_t n = read_input(in_fd, buf, size, out);
    if (n == 0)
      break;
    filter_chunk(state, settings, buf, n, out);
    if (!state.in_headers) {
      copy_body(in_fd, buf, size, out);
      return;
    }
  }
  filter_end(state, settings, out);
}

void filter_headers(const run_settings &settings, char *inbuf) {
  filter_stream(settings, inbuf, INBUFSIZE, STDIN_FILENO, standard_output);
}
