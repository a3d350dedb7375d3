// The walk through a header block: the one place that knows where a line
// starts, which lines continue a header and where the block ends. It is
// fed the message in pieces of any size and tells a sink what it meets,
// as a lexer tells a parser; the removals, the loop watch and -k's
// reading of the block are all sinks of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The most first bytes of a line that are ever gathered before the line
// is judged: a name given on the command line, with its colon, is at
// most a whole header line. The rest of a line streams through, so no
// line is ever held whole.
inline constexpr std::size_t LINE_START_MAX = 998;

enum class line_kind : unsigned char { header, continuation, blank_lf, blank_crlf };

// Where the walk stands between two pieces of the input. A line's first
// bytes may arrive in several pieces; they wait in `start`, which is
// only ever filled at the end of a piece.
struct header_walk {
  bool in_headers = true; // until the first empty line
  bool mid_line = false;  // the current line's start is past: its rest follows its header
  std::uint16_t start_len = 0;
  std::size_t at = 0;       // the offset in the message of the next piece
  std::size_t start_at = 0; // the offset of the waiting line start
  char start[LINE_START_MAX];
};

// What a line is, from its first len bytes (one at least, two where there are).
inline line_kind kind_of(const char *line, std::size_t len) {
  if (static_cast<unsigned char>(line[0]) > ' ')
    return line_kind::header; // most lines, told at once
  if (line[0] == '\n')
    return line_kind::blank_lf;
  if (line[0] == '\r' && len >= 2 && line[1] == '\n')
    return line_kind::blank_crlf;
  if (line[0] == ' ' || line[0] == '\t')
    return line_kind::continuation;
  return line_kind::header;
}

// Tells the sink of a line's start, or of the empty line: then it
// returns false.
template <class Sink>
inline bool begin_line(const char *line, std::size_t len, std::size_t at, bool in_piece,
                       Sink &sink) {
  line_kind kind = kind_of(line, len);
  if (kind == line_kind::blank_lf || kind == line_kind::blank_crlf) {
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
//       feed. in_piece is false where they are gathered bytes, not the piece's.
//   rest(p, len)   the next bytes of the current line, in the piece
//   blank(kind, p, len, at, in_piece)   the empty line that ends the block
//   wait(p)        the piece ends within a line's first bytes, gathered from p
//   piece_start(p), piece_end(end)   the piece's own bytes begin at p, after
//       any that completed gathered ones, and end at end; after the empty
//       line they are the body's.
// With input_ends, nothing follows the piece: a last line shorter than
// judge_len is met as it is.
template <class Sink>
void walk(header_walk &w, std::size_t judge_len, const char *data, std::size_t n, bool input_ends,
          Sink &sink) {
  const char *p = data;
  const char *const end = data + n;
  const std::size_t base = w.at;
  w.at += n;
  if (w.start_len > 0 && w.in_headers) {
    // Complete the waiting first bytes: up to judge_len, or through the line feed.
    std::size_t want = judge_len - w.start_len;
    std::size_t avail = n < want ? n : want;
    const char *nl = avail ? static_cast<const char *>(std::memchr(p, '\n', avail)) : nullptr;
    std::size_t taken = nl ? static_cast<std::size_t>(nl - p + 1) : avail;
    std::memcpy(w.start + w.start_len, p, taken);
    w.start_len = static_cast<std::uint16_t>(w.start_len + taken);
    p += taken;
    if (!nl && w.start_len < judge_len && !input_ends)
      return; // the piece is used up and the line's first bytes are still not all there
    std::size_t len = w.start_len;
    w.start_len = 0;
    if (begin_line(w.start, len, w.start_at, false, sink))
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
      sink.wait(p);
      std::memcpy(w.start, p, len);
      w.start_len = static_cast<std::uint16_t>(len);
      w.start_at = base + static_cast<std::size_t>(p - data);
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

// A sink that is told nothing it needs; the sinks that care about a few
// of the walk's calls take the rest from it.
struct walk_sink {
  void line(line_kind, const char *, std::size_t, std::size_t, bool) {}
  void rest(const char *, std::size_t) {}
  void blank(line_kind, const char *, std::size_t, std::size_t, bool) {}
  void wait(const char *) {}
  void piece_start(const char *) {}
  void piece_end(const char *) {}
};
