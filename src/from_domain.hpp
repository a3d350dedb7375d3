// The From domain of a posting: the domain of the one address of its
// From header field, as DMARC takes it for the Author Domain.
#pragma once

#include <cstddef>
#include <string_view>

// A domain name is at most 253 bytes, without a trailing dot.
inline constexpr std::size_t DOMAIN_MAX = 253;

struct from_domain {
  std::size_t size;          // 0: none
  char text[DOMAIN_MAX + 1]; // in lower case, NUL-terminated
  std::string_view view() const {
    return {text, size};
  }
};

// The domain of the one address of a From header field, given whole: its
// name, the colon, the value and its continuation lines, with CR LF or LF
// line ends, as the message holds it. RFC 5322's syntax is read, with the
// obsolete forms seen in practice: display names of words, quoted strings
// and encoded words, comments (nested) and folding white space anywhere
// between the parts, angle addresses with or without a source route,
// groups (RFC 6854), empty list elements, CFWS around the dots of a
// domain, and a local part with dots where they do not belong.
//
// False, and out.size 0, when the field holds not exactly one address,
// the address has no domain, the domain is a literal ([192.0.2.1]), is
// not ASCII (an 8-bit byte; the display name may have them), has an empty
// label or one over 63 bytes, or the field does not parse.
//
// A message has one From field. The caller counts the From fields of the
// header block (field_name() of signatures.hpp equal to "from" in any
// case) and asks only when there is exactly one: with none or several
// there is no From domain either, as when this returns false.
bool from_field_domain(const char *field, std::size_t len, from_domain &out);
