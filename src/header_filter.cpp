#include "header_filter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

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

// A line is judged on LONGEST_PREFIX bytes: a longer name would never match.
static_assert([] {
  std::size_t longest = std::max(xloop_prefix.size(), reply_to_prefix.size());
  for (std::string_view name : hdr_del)
    longest = std::max(longest, name.size());
  return longest == LONGEST_PREFIX;
}());

// ASCII case folding of letters only: folding every byte with | 0x20
// would make CR equal to '-' and a zero byte equal to a space.
constexpr unsigned char to_lower(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// A name as it is compared, prepared when the program is built: in lower
// case, with bit 0x20 marked where it has a letter. That bit maps the two
// cases of an ASCII letter onto each other and no other byte onto a
// letter; the other bytes ('-', ':') must match exactly.
struct folded_name {
  unsigned char text[LONGEST_PREFIX];
  unsigned char case_bit[LONGEST_PREFIX];
  std::size_t size;
};

constexpr folded_name folded(std::string_view name) {
  folded_name f{};
  for (std::size_t i = 0; i < name.size(); ++i) {
    f.text[i] = to_lower(name[i]);
    f.case_bit[i] = f.text[i] >= 'a' && f.text[i] <= 'z' ? 0x20 : 0;
  }
  f.size = name.size();
  return f;
}

// Every name that may be removed: the table, then the two on request.
constexpr std::size_t xloop_name = std::size(hdr_del);
constexpr std::size_t reply_to_name = xloop_name + 1;
constexpr auto names = [] {
  std::array<folded_name, std::size(hdr_del) + 2> n{};
  for (std::size_t i = 0; i < std::size(hdr_del); ++i)
    n[i] = folded(hdr_del[i]);
  n[xloop_name] = folded(xloop_prefix);
  n[reply_to_name] = folded(reply_to_prefix);
  return n;
}();
static_assert(names.size() <= 32, "one bit a name in an unsigned");

// For each first byte, the names that begin with it in either case, one
// bit each. Most kept lines, continuation lines among them, are told apart
// by their first byte alone, and a line is compared only with the names it
// may begin with.
constexpr auto names_by_first_byte = [] {
  std::array<unsigned, 256> bits{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    bits[names[i].text[0]] |= 1u << i;
    bits[names[i].text[0] & ~names[i].case_bit[0]] |= 1u << i;
  }
  return bits;
}();

// Whether the line begins with the name, in any case; its first byte is
// known to match. A line shorter than the name never begins with it.
bool begins_with(const char *line, std::size_t len, const folded_name &name) {
  if (len < name.size)
    return false;
  for (std::size_t i = 1; i < name.size; ++i)
    if ((static_cast<unsigned char>(line[i]) | name.case_bit[i]) != name.text[i])
      return false;
  return true;
}

// len is at most LONGEST_PREFIX: the line's deciding bytes.
bool is_removed(const run_settings &settings, const char *line, std::size_t len) {
  unsigned candidates = names_by_first_byte[static_cast<unsigned char>(line[0])];
  if (!settings.xloop_value)
    candidates &= ~(1u << xloop_name);
  if (!settings.reply_to)
    candidates &= ~(1u << reply_to_name);
  for (; candidates; candidates &= candidates - 1)
    if (begins_with(line, len, names[static_cast<std::size_t>(std::countr_zero(candidates))]))
      return true;
  return false;
}

enum class verdict { end_of_headers_lf, end_of_headers_crlf, remove, keep };

// What a header-block line is, from its deciding bytes: its first n
// bytes, n being LONGEST_PREFIX or the length up to and including its
// line feed, or fewer when the input has ended.
verdict judge(bool header_removed, const run_settings &settings, const char *line, std::size_t n) {
  if (line[0] == '\n')
    return verdict::end_of_headers_lf;
  if (n >= 2 && line[0] == '\r' && line[1] == '\n')
    return verdict::end_of_headers_crlf;
  // The empty-line tests come first: an empty line ends the header block
  // even in the middle of a removed header's continuation lines.
  if (header_removed && (line[0] == ' ' || line[0] == '\t'))
    return verdict::remove;
  return is_removed(settings, line, n) ? verdict::remove : verdict::keep;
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

// What follows a line's verdict: the trailer at the end of the header
// block; else the header's fate, and the fate of the rest of a line that
// goes on past its deciding bytes.
void apply_verdict(filter_state &state, const run_settings &settings, verdict v, bool line_ended,
                   out_stream &out) {
  if (v == verdict::end_of_headers_lf || v == verdict::end_of_headers_crlf) {
    write_trailer(settings, v == verdict::end_of_headers_lf ? "\n" : "\r\n", out);
    state.in_headers = false;
    return;
  }
  state.header_removed = v == verdict::remove;
  if (!line_ended)
    state.rest_of_line = v == verdict::keep ? filter_state::line_kept : filter_state::line_removed;
}

} // namespace

void filter_chunk(filter_state &state, const run_settings &settings, const char *data,
                  std::size_t n, out_stream &out) {
  const char *p = data;
  const char *const end = data + n;

  // A line whose first bytes ended the last piece: complete its deciding
  // bytes, up to LONGEST_PREFIX or through its line feed.
  if (state.held_len > 0 && state.in_headers) {
    std::size_t want = LONGEST_PREFIX - state.held_len;
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', n < want ? n : want));
    std::size_t taken = nl ? static_cast<std::size_t>(nl - p + 1) : (n < want ? n : want);
    std::memcpy(state.held + state.held_len, p, taken);
    state.held_len = static_cast<unsigned char>(state.held_len + taken);
    p += taken;
    if (!nl && state.held_len < LONGEST_PREFIX)
      return; // the piece is used up and the line still undecided
    verdict v = judge(state.header_removed, settings, state.held, state.held_len);
    if (v == verdict::keep)
      out_put(out, state.held, state.held_len);
    state.held_len = 0;
    apply_verdict(state, settings, v, nl != nullptr, out);
  }

  // The rest of the piece, line by line, judged in place. Kept bytes are
  // written in runs: `pending` is where the run not yet written begins.
  const char *pending = p;
  while (p < end && state.in_headers) {
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', end - p));
    const char *next = nl ? nl + 1 : end;
    if (state.rest_of_line != filter_state::undecided) {
      if (state.rest_of_line == filter_state::line_removed) {
        out_put(out, pending, static_cast<std::size_t>(p - pending));
        pending = next;
      }
      if (nl)
        state.rest_of_line = filter_state::undecided;
      p = next;
      continue;
    }
    auto len = static_cast<std::size_t>(next - p);
    if (!nl && len < LONGEST_PREFIX) {
      // The piece ends before the line's deciding bytes do: they wait.
      out_put(out, pending, static_cast<std::size_t>(p - pending));
      std::memcpy(state.held, p, len);
      state.held_len = static_cast<unsigned char>(len);
      return;
    }
    verdict v =
        judge(state.header_removed, settings, p, len < LONGEST_PREFIX ? len : LONGEST_PREFIX);
    if (v != verdict::keep) {
      out_put(out, pending, static_cast<std::size_t>(p - pending));
      pending = next;
    }
    p = next;
    apply_verdict(state, settings, v, nl != nullptr, out);
  }
  out_put(out, pending, static_cast<std::size_t>(end - pending));
}

void filter_end(filter_state &state, const run_settings &settings, out_stream &out) {
  if (!state.in_headers || state.held_len == 0)
    return;
  // A last line shorter than every name: judged on what there is.
  if (judge(state.header_removed, settings, state.held, state.held_len) == verdict::keep)
    out_put(out, state.held, state.held_len);
  state.held_len = 0;
}

namespace {

constexpr std::string_view xloop_header = "x-loop:";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One byte of an unfolded X-Loop value, compared with ours; white space
// before the first byte and after the last that matched is passed over.
void compare_value_byte(loop_watch &w, char c) {
  if (w.differs || (w.matched == 0 && is_blank(c)))
    return;
  if (!w.past_value && w.matched < w.ours.size() && to_lower(c) == to_lower(w.ours[w.matched])) {
    ++w.matched;
    return;
  }
  if (is_blank(c))
    w.past_value = true; // only more white space may follow
  else
    w.differs = true;
}

// An X-Loop header ends where a line begins that does not continue it.
void end_of_header(loop_watch &w) {
  if (w.in_xloop && !w.differs && w.matched == w.ours.size())
    w.found = true;
  w.in_xloop = false;
}

} // namespace

loop_watch watch_for(const char *value) {
  std::string_view v = value;
  while (!v.empty() && is_blank(v.front()))
    v.remove_prefix(1);
  while (!v.empty() && is_blank(v.back()))
    v.remove_suffix(1);
  loop_watch w;
  w.ours = v;
  return w;
}

void watch_headers(loop_watch &w, const char *data, std::size_t n) {
  for (std::size_t i = 0; i < n && !w.block_ended; ++i) {
    char c = data[i];
    switch (w.at) {
    case loop_watch::line_start:
      if (c == ' ' || c == '\t') { // a continuation line
        w.at = w.in_xloop ? loop_watch::value : loop_watch::other;
        if (w.in_xloop)
          compare_value_byte(w, c);
        break;
      }
      end_of_header(w);
      if (c == '\n') {
        w.block_ended = true;
        break;
      }
      if (c == '\r') {
        w.at = loop_watch::line_start_cr;
        break;
      }
      w.at = loop_watch::name;
      w.name_len = 0;
      [[fallthrough]];
    case loop_watch::name:
      if (to_lower(c) != static_cast<unsigned char>(xloop_header[w.name_len])) {
        w.at = c == '\n' ? loop_watch::line_start : loop_watch::other;
      } else if (++w.name_len == xloop_header.size()) {
        w.at = loop_watch::value;
        w.in_xloop = true;
        w.matched = 0;
        w.past_value = w.differs = w.cr_waits = false;
      }
      break;
    case loop_watch::line_start_cr: // CR LF is an empty line
      w.block_ended = c == '\n';
      w.at = loop_watch::other;
      break;
    case loop_watch::value:
      // A line end, CR LF or LF, is taken out where lines are unfolded.
      if (c == '\n') {
        w.cr_waits = false;
        w.at = loop_watch::line_start;
        break;
      }
      if (w.cr_waits)
        compare_value_byte(w, '\r');
      w.cr_waits = c == '\r';
      if (!w.cr_waits)
        compare_value_byte(w, c);
      break;
    case loop_watch::other: {
      auto *nl = static_cast<const char *>(std::memchr(data + i, '\n', n - i));
      if (!nl)
        return;
      i = static_cast<std::size_t>(nl - data);
      w.at = loop_watch::line_start;
      break;
    }
    }
  }
}

void watch_end(loop_watch &w) {
  end_of_header(w);
}

namespace {

// What the filter has in hand when a read fails: the held first bytes of
// a line are judged as at the end of the input, and everything the bytes
// read so far amount to is written before the process ends.
struct filter_run {
  filter_state state;
  const run_settings &settings;
  out_stream &out;
};

void settle_before_failure(void *context) {
  auto &run = *static_cast<filter_run *>(context);
  filter_end(run.state, run.settings, run.out);
  out_flush(run.out);
}

} // namespace

bool filter_stream(const run_settings &settings, in_stream &in, char *buf, std::size_t size,
                   out_stream &out) {
  filter_run run{{}, settings, out};
  in.settle = settle_before_failure;
  in.context = &run;
  bool watching = settings.detect_loops && settings.xloop_value;
  loop_watch watch = watch_for(watching ? settings.xloop_value : "");
  for (;;) {
    std::size_t n = read_input(in, buf, size);
    if (n == 0) {
      filter_end(run.state, settings, out);
      watch_end(watch);
      break;
    }
    if (watching)
      watch_headers(watch, buf, n);
    filter_chunk(run.state, settings, buf, n, out);
    if (!run.state.in_headers) {
      copy_rest(in, out, buf, size);
      break;
    }
  }
  in.settle = nullptr; // run ends here
  return watching && watch.found;
}

bool filter_headers(const run_settings &settings, char *inbuf, out_stream &out) {
  in_stream in{::read, STDIN_FILENO, nullptr, nullptr};
  return filter_stream(settings, in, inbuf, INBUFSIZE, out);
}
