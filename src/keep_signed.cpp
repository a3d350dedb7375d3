#include "keep_signed.hpp"

#include <cstdlib>
#include <cstring>

#include "io.hpp"

signed_block *new_signed_block(std::size_t bound) {
  auto *b = static_cast<signed_block *>(std::malloc(sizeof(signed_block)));
  if (!b)
    die({"malloc(HEADER_BLOCK_MAX) failed!"});
  b->bound = bound < HEADER_BLOCK_MAX ? bound : HEADER_BLOCK_MAX;
  b->size = 0;
  b->walk = {};
  b->in_header = false;
  b->header_at = 0;
  b->end = 0;
  b->blank_crlf = false;
  b->names_full = false;
  clear_signed_names(b->names);
  return b;
}

namespace {

// While the block is read in: each header is looked at once it is whole,
// and those that are signatures are read; the empty line is noted.
struct signature_reader : walk_sink {
  signed_block &b;

  void end_header(std::size_t end) {
    if (!b.in_header)
      return;
    b.in_header = false;
    const char *h = b.bytes + b.header_at;
    std::size_t size = end - b.header_at;
    if (to_lower(h[0]) != 'd' && to_lower(h[0]) != 'a')
      return; // neither DKIM-Signature nor ARC-Message-Signature
    if (is_signature(field_name(h, size)) && !read_signature(b.names, h, size))
      b.names_full = true;
  }
  void line(line_kind kind, const char *, std::size_t, std::size_t at, bool) {
    if (kind != line_kind::header)
      return;
    end_header(at);
    b.in_header = true;
    b.header_at = at;
  }
  void blank(line_kind kind, const char *, std::size_t len, std::size_t at, bool) {
    end_header(at);
    b.end = at + len;
    b.blank_crlf = kind == line_kind::blank_crlf;
  }
};

// Two bytes tell an empty line from a header, CR LF from LF.
constexpr std::size_t SIGNATURE_JUDGE_LEN = 2;

} // namespace

hold_result hold_piece(signed_block &b, const char *data, std::size_t n, std::size_t &taken) {
  std::size_t room = b.bound - b.size;
  taken = n < room ? n : room;
  std::memcpy(b.bytes + b.size, data, taken);
  signature_reader reader{{}, b};
  walk(b.walk, SIGNATURE_JUDGE_LEN, b.bytes + b.size, taken, false, reader);
  b.size += taken;
  if (b.names_full || (b.walk.in_headers && taken < n))
    return hold_result::beyond;
  return b.walk.in_headers ? hold_result::more : hold_result::ended;
}

hold_result hold_end(signed_block &b) {
  static const char nothing[1] = {};
  signature_reader reader{{}, b};
  walk(b.walk, SIGNATURE_JUDGE_LEN, nothing, 0, true, reader);
  reader.end_header(b.size);
  return b.names_full ? hold_result::beyond : hold_result::more;
}

std::size_t envelope_end(const char *bytes, std::size_t n) {
  if (n < 5 || std::memcmp(bytes, "From ", 5) != 0)
    return 0;
  const void *nl = std::memchr(bytes, '\n', n);
  return nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - bytes) + 1 : 0;
}

std::string_view held_headers(const signed_block &b) {
  std::size_t end = b.walk.in_headers ? b.size : b.end;
  std::size_t from = envelope_end(b.bytes, end);
  return {b.bytes + from, end - from};
}

namespace {

// Over the whole block once the signatures are read: the fields of each
// listed name, and the names of -a that a kept header has.
struct name_counter : walk_sink {
  signed_block &b;
  filter_rules &rules;

  void line(line_kind kind, const char *p, std::size_t len, std::size_t, bool) {
    if (kind != line_kind::header)
      return;
    if (rules.present) {
      line_fate f = judge(rules, p, len);
      if (f.names_given)
        mark_present(rules, p, len);
    }
    if (!b.names.first_bytes.has(p[0]))
      return;
    if (signed_name *e = find_signed(b.names, field_name(p, len)))
      ++e->total;
  }
};

} // namespace

void count_signed(signed_block &b, filter_rules &rules) {
  if (b.names.count == 0 && !rules.present)
    return;
  std::string_view headers = held_headers(b);
  header_walk w;
  name_counter counter{{}, b, rules};
  walk(w, rules.judge_len, headers.data(), headers.size(), true, counter);
}

bool stays_signed(signed_block &b, const char *line, std::size_t len) {
  if (!b.names.first_bytes.has(line[0]))
    return false;
  signed_name *e = find_signed(b.names, field_name(line, len));
  if (!e)
    return false;
  ++e->seen;
  return e->total - e->seen < e->listed;
}

bool leaves_out(signed_block &b, const header_edit &e) {
  const signed_name *s = find_signed(b.names, e.name());
  if (!s)
    return false;
  return e.kind == header_edit::add ? s->listed > s->total : s->listed > 0;
}
