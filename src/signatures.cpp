#include "signatures.hpp"

#include <cstring>

namespace {

// A name of the signature being read, gathered in the scratch space and
// added to the pool only where it is new.
struct name_reader {
  signed_names &t;
  std::size_t size = 0;
  bool full = false;

  void add(char c) {
    if (size == SIGNED_NAME_BYTES) {
      full = true; // one name larger than all the names may be
      return;
    }
    t.scratch[size++] = static_cast<char>(to_lower(c));
  }

  // The name is complete: one more listing of it in this signature.
  void end() {
    if (size == 0 || full)
      return;
    std::string_view name{t.scratch, size};
    size = 0;
    signed_name *e = find_signed(t, name);
    if (!e) {
      if (t.count == SIGNED_NAMES_MAX || t.pool_used + name.size() > SIGNED_NAME_BYTES) {
        full = true;
        return;
      }
      std::memcpy(t.pool + t.pool_used, name.data(), name.size());
      e = &t.names[t.count++];
      *e = {static_cast<std::uint32_t>(t.pool_used),
            static_cast<std::uint32_t>(name.size()),
            0,
            0,
            0,
            0};
      t.pool_used += name.size();
      t.first_bytes.add_either_case(name[0]);
    }
    if (e->in_this++ == 0)
      t.touched[t.touched_count++] = static_cast<std::uint32_t>(e - t.names);
  }
};

} // namespace

void clear_signed_names(signed_names &t) {
  t.count = 0;
  t.pool_used = 0;
  t.touched_count = 0;
  t.first_bytes = {};
}

std::string_view field_name(const char *line, std::size_t len) {
  for (std::size_t i = 0; i < len && line[i] != '\n'; ++i) {
    if (line[i] != ':')
      continue;
    while (i > 0 && (line[i - 1] == ' ' || line[i - 1] == '\t'))
      --i;
    return {line, i};
  }
  return {};
}

signature_kind kind_of_signature(std::string_view name) {
  return same_name(name, "DKIM-Signature")          ? signature_kind::dkim
         : same_name(name, "ARC-Message-Signature") ? signature_kind::arc
                                                    : signature_kind::none;
}

namespace {

// A signer writes a dozen tags or so; a tag list of more than this many
// is taken for a malformed one.
constexpr std::size_t TAGS_MAX = 64;

// Walks the tag list of a signature field (after its colon): tag=value
// pairs up to each ';', folding white space around names and values;
// empty ones are passed over, and the list may end with a ';'. Tells
// each to tag(name, value), the value raw. Returns whether the list
// parses as a verifier parses it: every tag has a name without blanks
// and an "=", and no name stands twice. Tag names are compared exactly.
template <class Fn> bool walk_tags(const char *field, std::size_t len, Fn tag) {
  const void *colon = std::memchr(field, ':', len);
  std::size_t from =
      colon ? static_cast<std::size_t>(static_cast<const char *>(colon) - field) + 1 : len;
  std::string_view met[TAGS_MAX];
  std::size_t met_count = 0;
  bool parses = true;
  while (from < len) {
    const void *semicolon = std::memchr(field + from, ';', len - from);
    std::size_t end =
        semicolon ? static_cast<std::size_t>(static_cast<const char *>(semicolon) - field) : len;
    std::string_view tag_text{field + from, end - from};
    from = end + 1;
    std::size_t first = 0;
    while (first < tag_text.size() && is_blank(tag_text[first]))
      ++first;
    if (first == tag_text.size())
      continue; // an empty tag
    std::size_t eq = tag_text.find('=');
    if (eq == std::string_view::npos || eq == first) {
      parses = false;
      continue;
    }
    std::size_t last = eq;
    while (is_blank(tag_text[last - 1]))
      --last;
    std::string_view name{tag_text.data() + first, last - first};
    for (char c : name)
      parses = parses && !is_blank(c);
    for (std::size_t k = 0; k < met_count; ++k)
      parses = parses && !same_bytes(met[k], name);
    if (met_count == TAGS_MAX)
      parses = false;
    else
      met[met_count++] = name;
    tag(name, std::string_view{tag_text.data() + eq + 1, tag_text.size() - eq - 1});
  }
  return parses;
}

// A value with its folding white space taken out, into buf of size
// bytes; 0 when it does not fit.
std::size_t unfolded(std::string_view value, char *buf, std::size_t size) {
  std::size_t n = 0;
  for (char c : value) {
    if (is_blank(c))
      continue;
    if (n == size)
      return 0;
    buf[n++] = c;
  }
  return n;
}

// Calls name(c) for each byte of each name an h= value lists, and
// end() after each name.
template <class Reader> void read_names(std::string_view value, Reader &r) {
  for (char c : value) {
    if (is_blank(c))
      continue;
    if (c == ':')
      r.end();
    else
      r.add(c);
  }
  r.end();
}

// Whether an h= value lists From.
struct from_finder {
  std::size_t matched = 0; // bytes of "from" in the name being read, or more
  bool found = false;
  void add(char c) {
    matched = matched < 4 && to_lower(c) == "from"[matched] ? matched + 1 : 5;
  }
  void end() {
    found = found || matched == 4;
    matched = 0;
  }
};

} // namespace

void read_tags(const char *field, std::size_t len, bool arc, signature_tags &tags) {
  tags = {};
  // The tags a verifier needs, one bit each.
  enum : unsigned { v = 1, a = 2, b = 4, bh = 8, d = 16, s = 32, h = 64, i = 128 };
  static constexpr struct {
    std::string_view name;
    unsigned bit;
  } needed_tags[] = {{"v", v}, {"a", a}, {"b", b}, {"bh", bh},
                     {"d", d}, {"s", s}, {"h", h}, {"i", i}};
  unsigned seen = 0;
  bool version_1 = false;
  from_finder from;
  bool parses = walk_tags(field, len, [&](std::string_view name, std::string_view value) {
    for (const auto &t : needed_tags)
      if (same_bytes(name, t.name))
        seen |= t.bit;
    char text[3];
    if (same_bytes(name, "v")) {
      version_1 = unfolded(value, text, sizeof text) == 1 && text[0] == '1';
    } else if (same_bytes(name, "d")) {
      tags.domain_size = unfolded(value, tags.domain, sizeof tags.domain - 1);
    } else if (same_bytes(name, "h")) {
      tags.header_names = value;
      read_names(value, from);
    } else if (same_bytes(name, "i") && arc) {
      // An instance is 1 to 50.
      std::size_t n = unfolded(value, text, sizeof text);
      for (std::size_t k = 0; k < n; ++k)
        tags.instance = text[k] >= '0' && text[k] <= '9' ? tags.instance * 10 + (text[k] - '0') : 0;
      if (n == 0 || n > 2 || tags.instance > 50)
        tags.instance = 0;
    }
  });
  unsigned needed = a | b | bh | d | s | h | (arc ? i : v);
  tags.well_formed = parses && (seen & needed) == needed && tags.domain_size > 0 &&
                     (arc ? tags.instance > 0 : version_1 && from.found);
}

bool read_signature(signed_names &t, std::string_view header_names) {
  name_reader names{t};
  read_names(header_names, names);
  // Counted per signature: the most times one of them lists a name.
  for (std::size_t k = 0; k < t.touched_count; ++k) {
    signed_name &e = t.names[t.touched[k]];
    if (e.in_this > e.listed)
      e.listed = e.in_this;
    e.in_this = 0;
  }
  t.touched_count = 0;
  return !names.full;
}

signed_name *find_signed(signed_names &t, std::string_view name) {
  if (name.empty())
    return nullptr;
  const auto first = static_cast<char>(to_lower(name[0]));
  for (std::size_t i = 0; i < t.count; ++i) {
    signed_name &e = t.names[i];
    if (e.size != name.size() || t.pool[e.text] != first)
      continue;
    std::size_t k = 1;
    while (k < name.size() && static_cast<unsigned char>(t.pool[e.text + k]) == to_lower(name[k]))
      ++k;
    if (k == name.size())
      return &e;
  }
  return nullptr;
}
