#include "signatures.hpp"

#include <cstring>

namespace {

// A name of the signature being read, built at the end of the pool.
struct name_reader {
  signed_names &t;
  std::size_t size = 0;
  bool full = false;

  void add(char c) {
    if (t.pool_used + size == SIGNED_NAME_BYTES) {
      full = true;
      return;
    }
    t.pool[t.pool_used + size++] = static_cast<char>(to_lower(c));
  }

  // The name is complete: one more listing of it in this signature.
  void end() {
    if (size == 0 || full)
      return;
    std::string_view name{t.pool + t.pool_used, size};
    signed_name *e = find_signed(t, name);
    if (!e) {
      if (t.count == SIGNED_NAMES_MAX) {
        full = true;
        return;
      }
      e = &t.names[t.count++];
      *e = {static_cast<std::uint32_t>(t.pool_used), static_cast<std::uint32_t>(size), 0, 0, 0, 0};
      t.pool_used += size;
      t.first_bytes.add_either_case(name[0]);
    }
    if (e->in_this++ == 0)
      t.touched[t.touched_count++] = static_cast<std::uint32_t>(e - t.names);
    size = 0;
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

bool is_signature(std::string_view name) {
  return same_name(name, "DKIM-Signature") || same_name(name, "ARC-Message-Signature");
}

bool read_signature(signed_names &t, const char *field, std::size_t len) {
  std::size_t i = 0;
  while (i < len && field[i] != ':')
    ++i;
  // The tag list: tag=value pairs separated by ';'. Tag names are
  // compared exactly, as verifiers do; only h= is read.
  enum { tag_name, other_value, h_value } at = tag_name;
  std::size_t tag_len = 0;
  char tag_first = 0;
  name_reader name{t};
  for (++i; i < len; ++i) {
    char c = field[i];
    if (is_blank(c))
      continue;
    switch (at) {
    case tag_name:
      if (c == '=')
        at = tag_len == 1 && tag_first == 'h' ? h_value : other_value;
      else if (c == ';')
        tag_len = 0;
      else if (tag_len++ == 0)
        tag_first = c;
      break;
    case other_value: {
      // Only its end matters, as in the long b= and bh= values.
      const void *semicolon = std::memchr(field + i, ';', len - i);
      if (!semicolon) {
        i = len;
        break;
      }
      i = static_cast<std::size_t>(static_cast<const char *>(semicolon) - field);
      at = tag_name;
      tag_len = 0;
      break;
    }
    case h_value:
      if (c != ':' && c != ';') {
        name.add(c);
        break;
      }
      name.end();
      if (c == ';') {
        at = tag_name;
        tag_len = 0;
      }
      break;
    }
  }
  name.end();
  // Counted per signature: the most times one of them lists a name.
  for (std::size_t k = 0; k < t.touched_count; ++k) {
    signed_name &e = t.names[t.touched[k]];
    if (e.in_this > e.listed)
      e.listed = e.in_this;
    e.in_this = 0;
  }
  t.touched_count = 0;
  return !name.full;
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
