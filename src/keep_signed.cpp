#include "keep_signed.hpp"

#include <cstdlib>
#include <cstring>

#include "io.hpp"
#include "mail_log.hpp"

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
  b->beyond = beyond_bound::none;
  b->signature_count = 0;
  b->from_count = 0;
  b->from_at = b->from_size = 0;
  b->from.size = 0;
  b->conflict = b->looked_up = b->honoured = false;
  clear_signed_names(b->names);
  return b;
}

namespace {

// While the block is read in: each header is looked at once it is
// whole; the signatures and the From field are noted, and the empty line.
struct header_noter : walk_sink {
  signed_block &b;

  void end_header(std::size_t end) {
    if (!b.in_header)
      return;
    b.in_header = false;
    const char *h = b.bytes + b.header_at;
    std::size_t size = end - b.header_at;
    if (b.header_at == 0 && envelope_end(h, size) > 0)
      return; // the envelope line, no header
    char first = static_cast<char>(to_lower(h[0]));
    if (first != 'd' && first != 'a' && first != 'f')
      return; // neither a signature nor From
    std::string_view name = field_name(h, size);
    if (same_name(name, "From")) {
      if (b.from_count++ == 0) {
        b.from_at = static_cast<std::uint32_t>(b.header_at);
        b.from_size = static_cast<std::uint32_t>(size);
      }
      return;
    }
    signature_kind kind = kind_of_signature(name);
    if (kind == signature_kind::none)
      return;
    if (b.signature_count == SIGNATURES_MAX) {
      b.beyond = beyond_bound::signatures;
      return;
    }
    b.signatures[b.signature_count++] = {static_cast<std::uint32_t>(b.header_at),
                                         static_cast<std::uint32_t>(size),
                                         kind == signature_kind::arc};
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
constexpr std::size_t NOTER_JUDGE_LEN = 2;

} // namespace

hold_result hold_piece(signed_block &b, const char *data, std::size_t n, std::size_t &taken) {
  std::size_t room = b.bound - b.size;
  taken = n < room ? n : room;
  std::memcpy(b.bytes + b.size, data, taken);
  header_noter noter{{}, b};
  walk(b.walk, NOTER_JUDGE_LEN, b.bytes + b.size, taken, false, noter);
  b.size += taken;
  if (b.walk.in_headers && taken < n)
    b.beyond = beyond_bound::size;
  if (b.beyond != beyond_bound::none)
    return hold_result::beyond;
  return b.walk.in_headers ? hold_result::more : hold_result::ended;
}

hold_result hold_end(signed_block &b) {
  static const char nothing[1] = {};
  header_noter noter{{}, b};
  walk(b.walk, NOTER_JUDGE_LEN, nothing, 0, true, noter);
  noter.end_header(b.size);
  return b.beyond != beyond_bound::none ? hold_result::beyond : hold_result::more;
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

std::size_t leading_continuation(std::string_view headers) {
  std::size_t at = 0;
  while (at < headers.size() && (headers[at] == ' ' || headers[at] == '\t')) {
    std::size_t nl = headers.find('\n', at);
    at = nl == std::string_view::npos ? headers.size() : nl + 1;
  }
  return at;
}

namespace {

// Over the whole block once the signatures that count are read: the
// fields of each listed name, and the names of -a that a kept header has.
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

// Whether the rules remove a header that a signature covers.
struct conflict_finder : walk_sink {
  signed_block &b;
  const filter_rules &rules;
  bool found = false;

  void line(line_kind kind, const char *p, std::size_t len, std::size_t, bool) {
    if (kind != line_kind::header)
      return;
    bool covered = stays_signed(b, p, len);
    found = found || (covered && judge(rules, p, len).removed);
  }
};

template <class Sink> void walk_headers(const signed_block &b, std::size_t judge_len, Sink &sink) {
  std::string_view headers = held_headers(b);
  header_walk w;
  walk(w, judge_len, headers.data(), headers.size(), true, sink);
}

// Which signatures a verifier can count, read for the names they cover:
// a well-formed DKIM-Signature whose d= may be aligned with the From
// domain (any, where there is no From domain to align with), and the
// ARC-Message-Signature of the highest instance, the only one an ARC
// validator checks. False where their names outgrow the bound.
bool read_counted_signatures(signed_block &b) {
  signature_tags tags[SIGNATURES_MAX];
  unsigned highest_arc = 0;
  for (std::size_t i = 0; i < b.signature_count; ++i) {
    const held_signature &s = b.signatures[i];
    read_tags(b.bytes + s.at, s.size, s.arc, tags[i]);
    if (s.arc && tags[i].well_formed && tags[i].instance > highest_arc)
      highest_arc = tags[i].instance;
  }
  for (std::size_t i = 0; i < b.signature_count; ++i) {
    const held_signature &s = b.signatures[i];
    const signature_tags &t = tags[i];
    bool counts =
        t.well_formed && (s.arc ? t.instance == highest_arc
                                : b.from.size == 0 || may_align(t.domain_view(), b.from.view()));
    if (counts && !read_signature(b.names, t.header_names))
      return false;
  }
  return true;
}

// Whether the rules add the line of edit i, and a signature covers its
// absence: the line -k leaves out where the signatures are honoured.
bool adds_over_a_signature(signed_block &b, const filter_rules &rules, const run_settings &settings,
                           std::size_t i) {
  return rules_add(rules, settings, i) && leaves_out(b, settings.edits[i]);
}

bool adds_over_a_signature(signed_block &b, const filter_rules &rules,
                           const run_settings &settings) {
  for (std::size_t i = 0; i < settings.edit_count; ++i)
    if (adds_over_a_signature(b, rules, settings, i))
      return true;
  return false;
}

void reset_seen(signed_names &t) {
  for (std::size_t i = 0; i < t.count; ++i)
    t.names[i].seen = 0;
}

} // namespace

bool weigh_signatures(signed_block &b, filter_rules &rules, const run_settings &settings,
                      dmarc_lookup_fn lookup) {
  b.from.size = 0;
  if (b.from_count == 1)
    from_field_domain(b.bytes + b.from_at, b.from_size, b.from);
  if (!read_counted_signatures(b)) {
    b.beyond = beyond_bound::names;
    return false;
  }
  name_counter counter{{}, b, rules};
  if (b.names.count > 0 || rules.present)
    walk_headers(b, rules.judge_len, counter);
  if (b.names.count == 0)
    return true; // nothing to weigh: the rules win, and break nothing
  conflict_finder finder{{}, b, rules};
  walk_headers(b, rules.judge_len, finder);
  reset_seen(b.names);
  b.conflict = finder.found || adds_over_a_signature(b, rules, settings);
  if (!b.conflict)
    return true;
  // Only here does the From domain's policy matter. Without a From
  // domain nobody can say: the signatures win.
  if (b.from.size == 0) {
    b.honoured = true;
    return true;
  }
  b.looked_up = true;
  b.dmarc = lookup(b.from.view(), DMARC_DEADLINE_MS);
  b.honoured = b.dmarc.verdict != dmarc_verdict::not_enforced;
  return true;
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

void log_keep_signed(signed_block &b, const filter_rules &rules, const run_settings &settings) {
  switch (b.beyond) {
  case beyond_bound::none:
    break;
  case beyond_bound::size:
    mail_log(log_event::keep_signed_note,
             {"header block filtered as without -k: longer than 262144 bytes"});
    return;
  case beyond_bound::names:
    mail_log(log_event::keep_signed_note,
             {"header block filtered as without -k: its signatures list more than 512 names or "
              "16384 bytes of names"});
    return;
  case beyond_bound::signatures:
    mail_log(log_event::keep_signed_note,
             {"header block filtered as without -k: more than 64 signatures"});
    return;
  }
  std::string_view domain = b.from.view();
  std::string_view policy =
      b.looked_up ? view_of(b.dmarc.note) : "no one From domain to look up a DMARC policy for";
  if (b.looked_up && b.dmarc.verdict == dmarc_verdict::unanswered)
    mail_log(log_event::keep_signed_note,
             {"DMARC policy of ", domain, " unanswered (", policy, "): the signatures win"});
  if (b.looked_up && b.dmarc.verdict == dmarc_verdict::not_enforced)
    mail_log(log_event::keep_signed_note, {"the list's rules broke a signature of ", domain,
                                           ", which does not enforce DMARC (", policy, ")"});
  if (!b.honoured)
    return;
  for (std::size_t i = 0; i < settings.edit_count; ++i)
    if (adds_over_a_signature(b, rules, settings, i))
      mail_log(
          log_event::keep_signed_note,
          {settings.edits[i].name(), " left out: the poster's signature covers it (", policy, ")"});
}
