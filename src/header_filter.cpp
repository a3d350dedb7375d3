#include "header_filter.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

// --- The names a line is judged by ----------------------------------------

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

// The header the loop watch reads. Its colon belongs to the name: an
// X-Loop-Check: header carries no loop.
constexpr std::string_view xloop_header = "X-Loop:";

// ASCII case folding of letters only: folding every byte with | 0x20
// would make CR equal to '-' and a zero byte equal to a space.
constexpr unsigned char to_lower(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

} // namespace

// A name as it is compared, whether known when the program is built or
// given on the command line: in lower case, with bit 0x20 marked where it
// has a letter. That bit maps the two cases of an ASCII letter onto each
// other and no other byte onto a letter; the other bytes ('-', ':') must
// match exactly.
struct folded_name {
  const unsigned char *text;
  const unsigned char *case_bit;
  std::size_t size;
  bool removes;     // -I; else -a, which only looks for the name
  std::size_t edit; // the edit it comes from
};

namespace {

constexpr std::size_t known_count = std::size(hdr_del) + 3;
constexpr std::size_t LONGEST_KNOWN = 18; // "Return-Receipt-To:"

// The names known when the program is built: the table, then the loop
// watch's name, then the two removed on request. The watch's name comes
// before "X-Loop", so that a line is compared with it before a removal
// ends the comparisons.
constexpr std::size_t xloop_header_name = std::size(hdr_del);
constexpr std::size_t xloop_name = xloop_header_name + 1;
constexpr std::size_t reply_to_name = xloop_name + 1;
constexpr std::string_view known_names[known_count] = {
    hdr_del[0], hdr_del[1],   hdr_del[2],   hdr_del[3],      hdr_del[4],
    hdr_del[5], xloop_header, xloop_prefix, reply_to_prefix,
};
static_assert(known_count <= 32, "one bit a name in an unsigned");

// Each known name folded, in an array of its own rather than through
// pointers, which the loader would have to relocate at every start.
struct known_name {
  unsigned char text[LONGEST_KNOWN];
  unsigned char case_bit[LONGEST_KNOWN];
  std::size_t size;
};

constexpr auto known = [] {
  std::array<known_name, known_count> n{};
  for (std::size_t i = 0; i < known_count; ++i) {
    for (std::size_t k = 0; k < known_names[i].size(); ++k) {
      n[i].text[k] = to_lower(known_names[i][k]);
      n[i].case_bit[k] = n[i].text[k] >= 'a' && n[i].text[k] <= 'z' ? 0x20 : 0;
    }
    n[i].size = known_names[i].size();
  }
  return n;
}();

static_assert([] {
  std::size_t longest = 0;
  for (std::string_view name : known_names)
    longest = name.size() > longest ? name.size() : longest;
  return longest == LONGEST_KNOWN;
}());

// For each first byte, the known names that begin with it in either case,
// one bit each. Most kept lines are told apart by their first byte alone,
// and a line is compared only with the names it may begin with.
constexpr auto known_by_first_byte = [] {
  std::array<unsigned, 256> bits{};
  for (std::size_t i = 0; i < known_count; ++i) {
    bits[known[i].text[0]] |= 1u << i;
    bits[known[i].text[0] & ~known[i].case_bit[0]] |= 1u << i;
  }
  return bits;
}();

constexpr unsigned table_names = (1u << std::size(hdr_del)) - 1;

// The one rule by which a line is named: its first bytes are the name in
// any ASCII case; bytes before `from` are known to match. A line shorter
// than the name never begins with it.
bool begins_with(const char *line, std::size_t len, const unsigned char *text,
                 const unsigned char *case_bit, std::size_t size, std::size_t from) {
  if (len < size)
    return false;
  for (std::size_t i = from; i < size; ++i)
    if ((static_cast<unsigned char>(line[i]) | case_bit[i]) != text[i])
      return false;
  return true;
}

bool first_byte_given(const filter_state &st, unsigned char c) {
  return st.given_first[c >> 6] >> (c & 63) & 1;
}

struct line_fate {
  bool removed = false;
  bool watched = false; // an X-Loop header the loop watch reads
};

// The names of -I and -a, for a line whose first byte one of them has.
// A kept line named by -a marks its edit's name present.
[[gnu::noinline]] void judge_given(filter_state &st, const char *line, std::size_t len,
                                   line_fate &f) {
  bool named_by_add_if_absent = false;
  for (std::size_t i = 0; i < st.given_count; ++i) {
    const folded_name &g = st.given[i];
    if (!begins_with(line, len, g.text, g.case_bit, g.size, 0))
      continue;
    if (g.removes) {
      f.removed = true;
      return;
    }
    named_by_add_if_absent = true;
  }
  // Kept: its name is present for -a. (A removed line is not left.)
  for (std::size_t i = 0; named_by_add_if_absent && i < st.given_count; ++i) {
    const folded_name &g = st.given[i];
    if (!g.removes && begins_with(line, len, g.text, g.case_bit, g.size, 0))
      st.present[g.edit] = true;
  }
}

// A header line's fate, from its first len bytes: judge_len of them, or
// the whole line when it is shorter.
[[gnu::always_inline]] inline line_fate judge(filter_state &st, const char *line, std::size_t len) {
  auto first = static_cast<unsigned char>(line[0]);
  line_fate f;
  for (unsigned c = known_by_first_byte[first] & st.known_in_force; c; c &= c - 1) {
    auto i = static_cast<std::size_t>(std::countr_zero(c));
    const known_name &k = known[i];
    if (!begins_with(line, len, k.text, k.case_bit, k.size, 1))
      continue;
    if (i == xloop_header_name) {
      f.watched = true;
      continue;
    }
    f.removed = true;
    return f;
  }
  if (st.given_count != 0 && first_byte_given(st, first))
    judge_given(st, line, len, f);
  return f;
}

} // namespace

filter_state::~filter_state() {
  std::free(given_storage);
}

namespace {

// Allocated at the first message with -k and kept for the run.
held_block *held_memory = nullptr;

} // namespace

void filter_begin(filter_state &st, const run_settings &settings) {
  st.ready = true;
  if (settings.keep_signed) {
    if (!held_memory)
      held_memory = static_cast<held_block *>(std::malloc(sizeof(held_block)));
    if (!held_memory)
      die({"malloc(HEADER_BLOCK_MAX) failed!"});
    st.block = held_memory;
    st.holding = true;
    clear_signed_names(st.block->names);
  }
  bool watching = settings.detect_loops && settings.xloop_value;
  st.known_in_force = table_names | (settings.xloop_value ? 1u << xloop_name : 0) |
                      (settings.reply_to ? 1u << reply_to_name : 0) |
                      (watching ? 1u << xloop_header_name : 0);
  st.judge_len = LONGEST_KNOWN;
  if (watching) {
    std::string_view v = settings.xloop_value;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && blank(v.front()))
      v.remove_prefix(1);
    while (!v.empty() && blank(v.back()))
      v.remove_suffix(1);
    st.watch.ours = v;
    st.watch.plain = v.find_first_of("\r\n") == std::string_view::npos;
  }

  // The names of -I and -a, folded once for the run, and the marks of
  // -a, in one allocation.
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < settings.edit_count; ++i)
    if (settings.edits[i].kind != header_edit::add) {
      ++count;
      bytes += 2 * (settings.edits[i].name_len + 1);
    }
  if (count == 0)
    return;
  st.given_storage = static_cast<char *>(
      std::malloc(count * sizeof(folded_name) + settings.edit_count * sizeof(bool) + bytes));
  if (!st.given_storage)
    die({"malloc() failed!"});
  st.given = reinterpret_cast<folded_name *>(st.given_storage);
  st.present = reinterpret_cast<bool *>(st.given + count);
  auto *text = reinterpret_cast<unsigned char *>(st.present + settings.edit_count);
  for (std::size_t i = 0; i < settings.edit_count; ++i) {
    const header_edit &e = settings.edits[i];
    st.present[i] = false;
    if (e.kind == header_edit::add)
      continue;
    std::size_t size = e.name_len + 1; // the colon too
    unsigned char *bit = text + size;
    for (std::size_t k = 0; k < size; ++k) {
      text[k] = to_lower(e.line[k]);
      bit[k] = text[k] >= 'a' && text[k] <= 'z' ? 0x20 : 0;
    }
    st.given[st.given_count++] = {text, bit, size, e.kind == header_edit::replace, i};
    for (unsigned char c : {text[0], static_cast<unsigned char>(text[0] & ~bit[0])})
      st.given_first[c >> 6] |= std::uint64_t{1} << (c & 63);
    if (size > st.judge_len)
      st.judge_len = size;
    text += 2 * size;
  }
}

// --- The walk through the header block ------------------------------------

namespace {

enum class line_start : unsigned char { header, continuation, blank_lf, blank_crlf };

// What a line is, from its first len bytes (one at least, two where there are).
line_start kind_of(const char *line, std::size_t len) {
  if (static_cast<unsigned char>(line[0]) > ' ')
    return line_start::header; // most lines, told at once
  if (line[0] == '\n')
    return line_start::blank_lf;
  if (line[0] == '\r' && len >= 2 && line[1] == '\n')
    return line_start::blank_crlf;
  if (line[0] == ' ' || line[0] == '\t')
    return line_start::continuation;
  return line_start::header;
}

// Tells the sink of a line's start, or of the empty line: then it
// returns false.
template <class Sink>
[[gnu::always_inline]] inline bool begin_line(const char *line, std::size_t len, std::size_t at,
                                              bool in_piece, Sink &sink) {
  line_start kind = kind_of(line, len);
  if (kind == line_start::blank_lf || kind == line_start::blank_crlf) {
    sink.blank(kind, line, len, at, in_piece);
    return false;
  }
  sink.line(kind, line, len, at, in_piece);
  return true;
}

// Walks one piece of the header block and tells the sink what it meets:
//   line(kind, p, len, at, in_piece)  a header or continuation line begins:
//       its first len bytes at p, at offset `at` of the message; judge_len
//       of them at least, or all of the line up to and including its line
//       feed. in_piece is false where they are held bytes, not the piece's.
//   rest(p, len)   the next bytes of the current line, in the piece
//   blank(kind, p, len, at, in_piece)   the empty line that ends the block
//   hold(p)        the piece ends within a line's first bytes, held from p
//   piece_start(p), piece_end(end)   the piece's own bytes begin at p, after
//       any that completed held ones, and end at end; after the empty line
//       they are the body's.
// With input_ends, nothing follows the piece: a last line shorter than
// judge_len is met as it is.
template <class Sink>
void walk(header_walk &w, std::size_t judge_len, const char *data, std::size_t n, bool input_ends,
          Sink &sink) {
  const char *p = data;
  const char *const end = data + n;
  const std::size_t base = w.at;
  w.at += n;
  if (w.held_len > 0 && w.in_headers) {
    // Complete the held first bytes: up to judge_len, or through the line feed.
    std::size_t want = judge_len - w.held_len;
    std::size_t avail = n < want ? n : want;
    const char *nl = avail ? static_cast<const char *>(std::memchr(p, '\n', avail)) : nullptr;
    std::size_t taken = nl ? static_cast<std::size_t>(nl - p + 1) : avail;
    std::memcpy(w.held + w.held_len, p, taken);
    w.held_len = static_cast<std::uint16_t>(w.held_len + taken);
    p += taken;
    if (!nl && w.held_len < judge_len && !input_ends)
      return; // the piece is used up and the line's first bytes are still not all there
    std::size_t len = w.held_len;
    w.held_len = 0;
    if (begin_line(w.held, len, w.held_at, false, sink))
      w.mid_line = !nl;
    else
      w.in_headers = false;
  }

  sink.piece_start(p);
  if (!w.in_headers) {
    sink.piece_end(end);
    return;
  }
  bool mid_line = w.mid_line;
  while (p < end) {
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', end - p));
    const char *next = nl ? nl + 1 : end;
    auto len = static_cast<std::size_t>(next - p);
    if (mid_line) {
      sink.rest(p, len);
      mid_line = !nl;
      p = next;
      continue;
    }
    if (!nl && len < judge_len && !input_ends) {
      // The piece ends before the line's first bytes do: they wait.
      sink.hold(p);
      std::memcpy(w.held, p, len);
      w.held_len = static_cast<std::uint16_t>(len);
      w.held_at = base + static_cast<std::size_t>(p - data);
      w.mid_line = false;
      return;
    }
    if (!begin_line(p, len, base + static_cast<std::size_t>(p - data), true, sink)) {
      w.in_headers = false;
      break;
    }
    mid_line = !nl;
    p = next;
  }
  w.mid_line = mid_line;
  sink.piece_end(end);
}

// --- The loop watch --------------------------------------------------------

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One byte of an unfolded X-Loop value, compared with ours; white space
// before the first byte and after the last that matched is passed over.
void compare_value_byte(loop_watch &w, char c) {
  if (w.matched == 0 && is_blank(c))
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

void start_xloop(filter_state &st) {
  st.in_xloop = true;
  st.name_left = static_cast<std::uint16_t>(xloop_header.size());
  st.watch.matched = 0;
  st.watch.cr_waits = st.watch.past_value = st.watch.differs = false;
}

// Bytes of the X-Loop header being read, its name and line ends included:
// a line end, CR LF or LF, is taken out where lines are unfolded, so the
// blank that begins a continuation line stays in the value.
void watch_bytes(filter_state &st, const char *p, std::size_t n) {
  loop_watch &w = st.watch;
  std::size_t i = st.name_left < n ? st.name_left : n;
  st.name_left = static_cast<std::uint16_t>(st.name_left - i);
  while (i < n && !w.differs) {
    if (w.matched > 0 && !w.past_value && !w.cr_waits && w.plain) {
      // Most of a value goes on matching ours, byte for byte; eight at a
      // time while they are the same bytes.
      std::size_t run = n - i < w.ours.size() - w.matched ? n - i : w.ours.size() - w.matched;
      const char *o = w.ours.data() + w.matched;
      const char *q = p + i;
      std::size_t k = 0;
      for (std::uint64_t a, b; k + 8 <= run; k += 8) {
        std::memcpy(&a, q + k, 8);
        std::memcpy(&b, o + k, 8);
        if (a != b)
          break;
      }
      while (k < run &&
             (q[k] == o[k] || (q[k] != '\r' && q[k] != '\n' && to_lower(q[k]) == to_lower(o[k]))))
        ++k;
      w.matched += k;
      i += k;
      if (i == n)
        break;
    }
    char c = p[i++];
    if (c == '\n') {
      w.cr_waits = false;
      continue;
    }
    if (w.cr_waits)
      compare_value_byte(w, '\r');
    w.cr_waits = c == '\r';
    if (!w.cr_waits)
      compare_value_byte(w, c);
  }
}

// An X-Loop header ends where a line begins that does not continue it.
void end_xloop(filter_state &st) {
  if (!st.watch.differs && st.watch.matched == st.watch.ours.size())
    st.loop_found = true;
  st.in_xloop = false;
}

// --- The stream form: removals as the lines go by, additions at the end ----

// Whether an edit adds its line to a header block; -a only when no kept
// header of the input has its name.
bool adds_line(const filter_state &st, const header_edit &e, std::size_t i) {
  switch (e.kind) {
  case header_edit::add:
    return true;
  case header_edit::add_if_absent:
    return !st.present[i];
  case header_edit::replace:
    return !e.removes_only;
  }
  return false;
}

void write_line(std::string_view line, std::string_view eol, out_stream &out) {
  out_put(out, line.data(), line.size());
  out_put(out, eol.data(), eol.size());
}

// The lines the list adds, in the line end of the block's empty line:
// those of -A, -a and -I in the order given, then X-Loop, then Precedence.
[[gnu::noinline]] void write_trailer(const filter_state &st, const run_settings &settings,
                                     std::string_view eol, out_stream &out) {
  for (std::size_t i = 0; i < settings.edit_count; ++i)
    if (adds_line(st, settings.edits[i], i))
      write_line(settings.edits[i].line, eol, out);
  if (settings.xloop_value) {
    out_put(out, "X-Loop: ", 8);
    write_line(settings.xloop_value, eol, out);
  }
  write_line("Precedence: bulk", eol, out);
  // This line end stands for the empty line that ended the input's header block.
  out_put(out, eol.data(), eol.size());
}

// With -k: whether a header the rules remove stays, as one of the bottom
// instances of its name that a signature covers. Every header of a listed
// name is counted on the way down.
bool removed_unless_signed(signed_names &t, const char *line, std::size_t len, bool removed) {
  if (!may_be_listed(t, static_cast<unsigned char>(line[0])))
    return removed;
  signed_name *e = find_signed(t, field_name(line, len));
  if (!e)
    return removed;
  ++e->seen;
  return removed && e->total - e->seen >= e->listed;
}

// Writes the kept lines in runs: `pending` is where the run of kept bytes
// not yet written begins. With signed_for (-k, the held block), signed
// headers stay, and the list's lines are already written at the top.
struct stream_writer {
  filter_state &st;
  const run_settings &settings;
  out_stream &out;
  signed_names *signed_for = nullptr;
  const char *pending = nullptr;

  void cut(const char *p, std::size_t len) {
    out_put(out, pending, static_cast<std::size_t>(p - pending));
    pending = p + len;
  }
  void piece_start(const char *p) {
    pending = p;
  }
  void line(line_start kind, const char *p, std::size_t len, std::size_t, bool in_piece) {
    if (kind == line_start::header) {
      if (st.in_xloop)
        end_xloop(st);
      line_fate f = judge(st, p, len);
      st.header_removed =
          signed_for ? removed_unless_signed(*signed_for, p, len, f.removed) : f.removed;
      if (f.watched)
        start_xloop(st);
    }
    if (st.in_xloop)
      watch_bytes(st, p, len);
    if (st.header_removed) {
      if (in_piece)
        cut(p, len);
    } else if (!in_piece) {
      out_put(out, p, len);
    }
  }
  void rest(const char *p, std::size_t len) {
    if (st.in_xloop)
      watch_bytes(st, p, len);
    if (st.header_removed)
      cut(p, len);
  }
  void blank(line_start kind, const char *p, std::size_t len, std::size_t, bool in_piece) {
    if (st.in_xloop)
      end_xloop(st);
    if (signed_for)
      return; // the empty line stays, in the run
    if (in_piece)
      cut(p, len); // the trailer's last line end stands for it
    write_trailer(st, settings, kind == line_start::blank_lf ? "\n" : "\r\n", out);
  }
  void hold(const char *p) {
    out_put(out, pending, static_cast<std::size_t>(p - pending));
  }
  void piece_end(const char *end) {
    out_put(out, pending, static_cast<std::size_t>(end - pending));
  }
};

// --- -k: the header block held, its signatures read -----------------------

// While the block is read in: each header is looked at once it is whole,
// and those that are signatures are read; the empty line is noted.
struct signature_reader {
  filter_state &st;

  void end_header(std::size_t end) {
    if (!st.in_header)
      return;
    st.in_header = false;
    const char *h = st.block->bytes + st.header_at;
    std::size_t size = end - st.header_at;
    if ((h[0] | 0x20) != 'd' && (h[0] | 0x20) != 'a')
      return; // neither DKIM-Signature nor ARC-Message-Signature
    if (is_signature(field_name(h, size)) && !read_signature(st.block->names, h, size))
      st.names_full = true;
  }
  void piece_start(const char *) {}
  void line(line_start kind, const char *, std::size_t, std::size_t at, bool) {
    if (kind != line_start::header)
      return;
    end_header(at);
    st.in_header = true;
    st.header_at = at;
  }
  void rest(const char *, std::size_t) {}
  void blank(line_start kind, const char *, std::size_t len, std::size_t at, bool) {
    end_header(at);
    st.block_end = at + len;
    st.blank_crlf = kind == line_start::blank_crlf;
  }
  void hold(const char *) {}
  void piece_end(const char *) {}
};

// Over the whole block once the signatures are read: the fields of each
// listed name, and the names of -a that a kept header has.
struct name_counter {
  filter_state &st;
  signed_names &t;

  void piece_start(const char *) {}
  void line(line_start kind, const char *p, std::size_t len, std::size_t, bool) {
    if (kind != line_start::header)
      return;
    judge(st, p, len);
    if (!may_be_listed(t, static_cast<unsigned char>(p[0])))
      return;
    if (signed_name *e = find_signed(t, field_name(p, len)))
      ++e->total;
  }
  void rest(const char *, std::size_t) {}
  void blank(line_start, const char *, std::size_t, std::size_t, bool) {}
  void hold(const char *) {}
  void piece_end(const char *) {}
};

// How often the signatures list a name, at most, and how many fields of
// it the block has.
struct name_counts {
  std::uint32_t listed = 0;
  std::uint32_t total = 0;
};

name_counts counts_of(signed_names &t, std::string_view name) {
  signed_name *e = find_signed(t, name);
  return e ? name_counts{e->listed, e->total} : name_counts{};
}

// The list's lines, at the top of a held block. A line is left out where
// a signature lists its name more often than the block has fields of it:
// the verifier, taking fields from the bottom, would find ours where the
// signer found none. For -a that means a signature listing its name at
// all (a signed field is kept, so it is present), and so for -I, whose
// signed field stands. X-Loop is always added: the loop guard is worth
// more than a signature.
void write_ours_signed(const filter_state &st, const run_settings &settings, std::string_view eol,
                       out_stream &out) {
  signed_names &t = st.block->names;
  for (std::size_t i = 0; i < settings.edit_count; ++i) {
    const header_edit &e = settings.edits[i];
    name_counts c = counts_of(t, e.line.substr(0, e.name_len));
    bool adds = e.kind == header_edit::add             ? c.listed <= c.total
                : e.kind == header_edit::add_if_absent ? !st.present[i] && c.listed == 0
                                                       : !e.removes_only && c.listed == 0;
    if (adds)
      write_line(e.line, eol, out);
  }
  if (settings.xloop_value) {
    out_put(out, "X-Loop: ", 8);
    write_line(settings.xloop_value, eol, out);
  }
  name_counts precedence = counts_of(t, "Precedence");
  if (precedence.listed <= precedence.total)
    write_line("Precedence: bulk", eol, out);
}

// Where a first line "From sender date" ends: the envelope line an MTA
// puts before the message on a pipe, which the mailer drops only while it
// is the first line. 0 when there is none.
std::size_t envelope_end(const char *bytes, std::size_t n) {
  static constexpr char from[] = "From ";
  if (n < 5)
    return 0;
  for (std::size_t i = 0; i < 5; ++i)
    if (bytes[i] != from[i])
      return 0;
  const void *nl = std::memchr(bytes, '\n', n);
  return nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - bytes) + 1 : 0;
}

// Writes the held block: the envelope line, the list's lines (where the
// block ended), the headers with the signed ones kept, the empty line and
// the body read with it.
void write_signed(filter_state &st, const run_settings &settings, out_stream &out, bool ended) {
  held_block &b = *st.block;
  std::size_t end = ended ? st.block_end : st.held;
  std::size_t from = envelope_end(b.bytes, end);
  if (b.names.count > 0 || st.present) {
    header_walk w;
    name_counter counter{st, b.names};
    walk(w, st.judge_len, b.bytes + from, end - from, true, counter);
  }
  out_put(out, b.bytes, from);
  if (ended)
    write_ours_signed(st, settings, st.blank_crlf ? "\r\n" : "\n", out);
  stream_writer writer{st, settings, out, &b.names};
  header_walk w;
  walk(w, st.judge_len, b.bytes + from, end - from, true, writer);
  if (st.in_xloop)
    end_xloop(st);
  if (ended) {
    st.walk.in_headers = false;
    out_put(out, b.bytes + end, st.held - end);
  }
}

// The block outgrew its bound, or its signatures list more names than are
// held: what is held goes through the stream form, which goes on from there.
void stop_holding(filter_state &st, const run_settings &settings, out_stream &out) {
  st.holding = false;
  stream_writer writer{st, settings, out};
  walk(st.walk, st.judge_len, st.block->bytes, st.held, false, writer);
}

// The next piece of a block being held.
void hold_piece(filter_state &st, const run_settings &settings, const char *data, std::size_t n,
                out_stream &out) {
  std::size_t bound =
      settings.header_block_max < HEADER_BLOCK_MAX ? settings.header_block_max : HEADER_BLOCK_MAX;
  std::size_t room = bound - st.held;
  std::size_t take = n < room ? n : room;
  std::memcpy(st.block->bytes + st.held, data, take);
  signature_reader reader{st};
  walk(st.block_walk, 2, st.block->bytes + st.held, take, false, reader);
  st.held += take;
  if (st.names_full || (st.block_walk.in_headers && take < n)) {
    stop_holding(st, settings, out);
    filter_chunk(st, settings, data + take, n - take, out);
    return;
  }
  if (st.block_walk.in_headers)
    return;
  st.holding = false;
  write_signed(st, settings, out, true);
  out_put(out, data + take, n - take); // the body from here
}

} // namespace

void filter_chunk(filter_state &state, const run_settings &settings, const char *data,
                  std::size_t n, out_stream &out) {
  if (!state.ready)
    filter_begin(state, settings);
  if (state.holding) {
    hold_piece(state, settings, data, n, out);
    return;
  }
  if (!state.walk.in_headers) {
    out_put(out, data, n);
    return;
  }
  stream_writer writer{state, settings, out};
  walk(state.walk, state.judge_len, data, n, false, writer);
}

void filter_end(filter_state &state, const run_settings &settings, out_stream &out) {
  static const char nothing[1] = {};
  if (!state.ready)
    filter_begin(state, settings);
  if (state.holding) {
    // A block that never ended: its last header ends here.
    signature_reader reader{state};
    walk(state.block_walk, 2, nothing, 0, true, reader);
    reader.end_header(state.held);
    if (!state.names_full) {
      state.holding = false;
      write_signed(state, settings, out, false);
      return;
    }
    stop_holding(state, settings, out);
  }
  if (!state.walk.in_headers)
    return;
  // A last line shorter than judge_len: judged on what there is.
  stream_writer writer{state, settings, out};
  walk(state.walk, state.judge_len, nothing, 0, true, writer);
  if (state.in_xloop)
    end_xloop(state);
}

bool filter_stream(const run_settings &settings, in_stream &in, char *buf, std::size_t size,
                   out_stream &out) {
  filter_state state;
  filter_begin(state, settings);
  for (;;) {
    ssize_t n = read_input(in, buf, size);
    if (n < 0) {
      // What the bytes read so far amount to goes out before the failure
      // is reported: the held start of a line judged as at the end.
      int err = errno;
      filter_end(state, settings, out);
      out_flush(out);
      die_errno("read()", err);
    }
    if (n == 0) {
      filter_end(state, settings, out);
      break;
    }
    filter_chunk(state, settings, buf, static_cast<std::size_t>(n), out);
    if (!state.walk.in_headers) {
      copy_rest(in, out, buf, size);
      break;
    }
  }
  return settings.detect_loops && state.loop_found;
}

bool filter_headers(const run_settings &settings, char *inbuf, out_stream &out) {
  in_stream in{::read, STDIN_FILENO};
  return filter_stream(settings, in, inbuf, INBUFSIZE, out);
}
