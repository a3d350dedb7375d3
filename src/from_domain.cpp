#include "from_domain.hpp"

#include "ascii.hpp"

namespace {

bool is_atext(unsigned char c) {
  if (is_letter(c) || (c >= '0' && c <= '9'))
    return true;
  for (char s : std::string_view("!#$%&'*+-/=?^_`{|}~"))
    if (c == static_cast<unsigned char>(s))
      return true;
  return c >= 0x80; // UTF-8 (RFC 6532), and the raw 8-bit names of older mailers
}

enum class kind { end, atom, quoted, literal, special, error };

struct token {
  kind what;
  char special;
  std::size_t begin, end; // an atom's bytes
  bool eight_bit;         // an atom with a byte above 127
};

struct scanner {
  const unsigned char *p;
  std::size_t size;
  std::size_t at;

  // Blanks and comments, nested, with quoted pairs in them. The field
  // comes whole, so every CR and LF in it is part of a fold or its end.
  bool skip_cfws() {
    while (at < size) {
      if (is_blank(p[at])) {
        ++at;
      } else if (p[at] == '(') {
        int depth = 0;
        do {
          if (at == size)
            return false;
          unsigned char c = p[at++];
          if (c == '\\') {
            if (at == size)
              return false;
            ++at;
          } else if (c == '(') {
            ++depth;
          } else if (c == ')') {
            --depth;
          }
        } while (depth > 0);
      } else {
        break;
      }
    }
    return true;
  }

  // Skips to the end of a quoted string or a domain literal.
  bool skip_to(unsigned char close) {
    while (at < size) {
      unsigned char c = p[at++];
      if (c == close)
        return true;
      if (c == '\\' && at++ == size)
        return false;
    }
    return false;
  }

  // One copy: inlined at each of its dozen calls it tripled the parser.
  [[gnu::noinline]] token next() {
    if (!skip_cfws())
      return {kind::error, 0, 0, 0, false};
    if (at == size)
      return {kind::end, 0, 0, 0, false};
    unsigned char c = p[at];
    if (c == '"') {
      ++at;
      return {skip_to('"') ? kind::quoted : kind::error, 0, 0, 0, false};
    }
    if (c == '[') {
      ++at;
      return {skip_to(']') ? kind::literal : kind::error, 0, 0, 0, false};
    }
    if (is_atext(c)) {
      token t{kind::atom, 0, at, at, false};
      for (; at < size && is_atext(p[at]); ++at)
        t.eight_bit = t.eight_bit || p[at] >= 0x80;
      t.end = at;
      return t;
    }
    for (char s : std::string_view("<>:;@,."))
      if (c == static_cast<unsigned char>(s)) {
        ++at;
        return {kind::special, s, 0, 0, false};
      }
    return {kind::error, 0, 0, 0, false}; // a control byte, ")", "]", "\" outside quotes
  }

  // At the end of the field, but for blanks and comments.
  bool at_end() {
    std::size_t saved = at;
    token t = next();
    at = saved;
    return t.what == kind::end;
  }

  bool next_is(char special) {
    std::size_t saved = at;
    token t = next();
    if (t.what == kind::special && t.special == special)
      return true;
    at = saved;
    return false;
  }
};

bool is_word(const token &t) {
  return t.what == kind::atom || t.what == kind::quoted;
}

struct parser {
  scanner s;
  int addresses = 0;
  from_domain &domain; // of the first address

  // A domain after its "@": atoms and dots, CFWS around the dots allowed
  // (obs-domain). A literal is no domain to look up.
  bool parse_domain(from_domain *into) {
    std::size_t size = 0, label = 0;
    for (;;) {
      token t = s.next();
      if (t.what != kind::atom || t.eight_bit)
        return false;
      for (std::size_t i = t.begin; i < t.end; ++i, ++label) {
        if (size == DOMAIN_MAX || label == 63)
          return false;
        unsigned char c = s.p[i];
        if (into)
          into->text[size] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        ++size;
      }
      if (!s.next_is('.'))
        break;
      if (size == DOMAIN_MAX)
        return false;
      if (into)
        into->text[size] = '.';
      ++size;
      label = 0;
    }
    if (into) {
      into->text[size] = 0;
      into->size = size;
    }
    return true;
  }

  // local-part "@" domain. The local part is words and dots, at least one
  // word and no two without a dot between; dots at its ends and in pairs
  // (first.@ and a..b@, from mailers that never heard of RFC 5322) pass.
  bool parse_bare_address() {
    bool word_last = false, any_word = false;
    for (;;) {
      std::size_t saved = s.at;
      token t = s.next();
      if (is_word(t)) {
        if (word_last)
          return false;
        word_last = any_word = true;
      } else if (t.what == kind::special && t.special == '.') {
        word_last = false;
      } else if (t.what == kind::special && t.special == '@' && any_word) {
        break;
      } else {
        s.at = saved;
        return false;
      }
    }
    bool first = addresses++ == 0;
    return parse_domain(first ? &domain : nullptr);
  }

  // After "<": an optional source route (obs-route), the address, ">".
  bool parse_angle_addr() {
    std::size_t saved = s.at;
    token t = s.next();
    if (t.what == kind::special && (t.special == '@' || t.special == ',')) {
      for (;;) {
        if (t.what != kind::special)
          return false;
        if (t.special == ':')
          break;
        if (t.special == '@' && !parse_domain(nullptr))
          return false;
        if (t.special != '@' && t.special != ',')
          return false;
        t = s.next();
      }
    } else {
      s.at = saved;
    }
    return parse_bare_address() && s.next_is('>');
  }

  // A mailbox (a bare local-part@domain, or a display name and an angle
  // address), or outside a group, a group of mailboxes.
  bool parse_address(bool in_group) {
    std::size_t saved = s.at;
    int words = 0;
    token t;
    // A phrase: words, and in obs-phrase dots after the first.
    for (;;) {
      t = s.next();
      if (is_word(t))
        ++words;
      else if (!(t.what == kind::special && t.special == '.' && words > 0))
        break;
    }
    if (t.what == kind::special && t.special == '<')
      return parse_angle_addr();
    if (t.what == kind::special && t.special == ':' && words > 0 && !in_group) {
      for (;;) {
        if (s.next_is(';'))
          return true;
        if (s.next_is(',')) // an empty element
          continue;
        if (!parse_address(true))
          return false;
        if (s.next_is(';'))
          return true;
        if (!s.next_is(','))
          return false;
      }
    }
    s.at = saved;
    return parse_bare_address();
  }
};

} // namespace

bool from_field_domain(const char *field, std::size_t len, from_domain &out) {
  out.size = 0;
  out.text[0] = 0;
  constexpr std::string_view name = "from";
  std::string_view f(field, len);
  if (f.size() < name.size())
    return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if ((f[i] | 0x20) != name[i])
      return false;
  std::size_t at = name.size();
  while (at < f.size() && (f[at] == ' ' || f[at] == '\t')) // obs-from
    ++at;
  if (at == f.size() || f[at] != ':')
    return false;
  from_domain found;
  found.size = 0;
  parser p{{reinterpret_cast<const unsigned char *>(field), len, at + 1}, 0, found};
  // Addresses separated by commas; empty elements (obs-mbox-list) pass.
  for (;;) {
    if (p.s.at_end())
      break;
    if (p.s.next_is(','))
      continue;
    if (!p.parse_address(false))
      return false;
    if (p.s.at_end())
      break;
    if (!p.s.next_is(','))
      return false;
  }
  if (p.addresses != 1)
    return false;
  out = found;
  return true;
}
