#include "header_filter.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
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

bool begins_with(const char *line, std::size_t len, std::string_view prefix) {
  if (len < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (fold(static_cast<unsigned char>(line[i])) != fold(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

bool is_removed(const run_settings &settings, const char *line, std::size_t len) {
  bool removed = false;
  if (settings.xloop_value && begins_with(line, len, xloop_prefix))
    removed = true;
  if (settings.reply_to && begins_with(line, len, reply_to_prefix))
    removed = true;
  for (std::string_view name : hdr_del)
    if (begins_with(line, len, name))
      removed = true;
  return removed;
}

enum class verdict { need_more, end_of_headers_lf, end_of_headers_crlf, discard, keep };

// Judges a header-block line from its first n bytes: as many as decide
// it (LONGEST_PREFIX, or up to and including its line feed), or fewer
// when the input has ended. Updates `dropping` for a header line.
verdict judge(filter_state &state, const run_settings &settings, const char *line, std::size_t n,
              bool at_end) {
  if (line[0] == '\n')
    return verdict::end_of_headers_lf;
  if (line[0] == '\r') {
    if (n < 2 && !at_end)
      return verdict::need_more;
    if (n >= 2 && line[1] == '\n')
      return verdict::end_of_headers_crlf;
  }
  // The empty-line tests come first: an empty line ends the header block
  // even in the middle of a removed header's continuation lines.
  if (state.dropping && (line[0] == ' ' || line[0] == '\t'))
    return verdict::discard;
  if (!at_end && n < LONGEST_PREFIX && line[n - 1] != '\n')
    return verdict::need_more;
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
// it cannot (a terminal, a socket, an appending file) it fails at once
// and plain read/write takes over. A real failure is met again by
// read/write, which names the side that failed.
void copy_body(int in_fd, char *buf, std::size_t size, out_stream &out) {
  out_flush(out);
#ifdef __linux__
  for (;;) {
    ssize_t moved = splice(in_fd, nullptr, out.fd, nullptr, std::size_t{1} << 20, SPLICE_F_MOVE);
    if (moved > 0)
      continue;
    if (moved == 0)
      return;
    if (errno != EINTR)
      break;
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

    // The line's deciding bytes: in place when this piece holds them all,
    // otherwise gathered in `held` across pieces.
    std::size_t avail = static_cast<std::size_t>(end - p);
    std::size_t want = LONGEST_PREFIX - state.held_len;
    std::size_t limit = avail < want ? avail : want;
    auto *nl = static_cast<const char *>(std::memchr(p, '\n', limit));
    std::size_t taken = nl ? static_cast<std::size_t>(nl - p + 1) : limit;
    bool from_held = state.held_len > 0;
    if (from_held || (!nl && taken < LONGEST_PREFIX && taken == avail)) {
      std::memcpy(state.held + state.held_len, p, taken);
      state.held_len = static_cast<unsigned char>(state.held_len + taken);
    }
    const char *line = state.held_len > 0 ? state.held : p;
    std::size_t window = state.held_len > 0 ? state.held_len : taken;
    bool complete = line[window - 1] == '\n';

    verdict v = judge(state, settings, line, window, false);
    if (v == verdict::need_more) {
      // Only the end of a piece leaves a line undecided; what precedes it goes out.
      out_put(out, run, static_cast<std::size_t>(p - run));
      run = p = end;
      break;
    }
    if (v == verdict::keep && !from_held) {
      state.held_len = 0;
      p += taken; // stays in the run of bytes to be written
    } else {
      out_put(out, run, static_cast<std::size_t>(p - run));
      if (v == verdict::keep)
        out_put(out, state.held, state.held_len);
      state.held_len = 0;
      p += taken;
      run = p;
    }

    switch (v) {
    case verdict::end_of_headers_lf:
    case verdict::end_of_headers_crlf:
      write_trailer(settings, v == verdict::end_of_headers_lf ? "\n" : "\r\n", out);
      state.in_headers = false;
      break;
    case verdict::discard:
      state.fate = complete ? filter_state::undecided : filter_state::discarding;
      break;
    case verdict::keep:
      state.fate = complete ? filter_state::undecided : filter_state::keeping;
      break;
    case verdict::need_more:
      break;
    }
  }
  out_put(out, run, static_cast<std::size_t>(end - run));
}

void filter_end(filter_state &state, const run_settings &settings, out_stream &out) {
  if (!state.in_headers || state.held_len == 0)
    return;
  // A last line shorter than every prefix: judged on what there is.
  if (judge(state, settings, state.held, state.held_len, true) == verdict::keep)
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
