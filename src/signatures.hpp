// What the poster's signatures cover. The h= tag of a DKIM-Signature or
// ARC-Message-Signature header names the header fields a verifier
// recomputes the signature over: for a name listed c times it takes the
// bottom c fields of that name, and where there are fewer it signed their
// absence, which a field added later breaks. Read with -k, from the
// header block held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ascii.hpp"

// The different names the signatures of one message may list, and the
// bytes of those different names; a message whose signatures list more is
// filtered as without -k. A name listed again costs nothing.
inline constexpr std::size_t SIGNED_NAMES_MAX = 512;
inline constexpr std::size_t SIGNED_NAME_BYTES = 16 * 1024;

struct signed_name {
  std::uint32_t text; // where its bytes, in lower case, begin in the pool
  std::uint32_t size;
  std::uint32_t listed;  // the most times one signature lists it
  std::uint32_t in_this; // the times the signature being read lists it
  std::uint32_t total;   // the header fields of that name in the block
  std::uint32_t seen;    // those met so far, from the top
};

// Every name the signatures list. Nothing in it needs clearing but the
// counts: a message starts with clear_signed_names.
struct signed_names {
  std::size_t count;
  std::size_t pool_used;
  byte_set first_bytes;      // the first bytes of the names, in either case
  std::size_t touched_count; // names the signature being read lists
  std::uint32_t touched[SIGNED_NAMES_MAX];
  signed_name names[SIGNED_NAMES_MAX];
  char pool[SIGNED_NAME_BYTES];
  char scratch[SIGNED_NAME_BYTES]; // the name being read, until it is known to be new
};

void clear_signed_names(signed_names &t);

// The signatures one message may hold for -k to weigh; a message with
// more is filtered as without -k.
inline constexpr std::size_t SIGNATURES_MAX = 64;

// What the tags of a signature say of whether a verifier can count it.
struct signature_tags {
  // The tag list parses, no tag stands twice, and it holds what a
  // verifier needs: a DKIM-Signature v=1, a, b, bh, d, s and h, its h
  // naming From; an ARC-Message-Signature i (1 to 50), a, b, bh, d, s and
  // h. A verifier fails any other, so breaking it costs the poster nothing.
  bool well_formed;
  unsigned instance;       // i= of an ARC-Message-Signature, else 0
  std::size_t domain_size; // d=, its blanks taken out; 0 when it is longer than a domain
  char domain[254];
  std::string_view header_names; // the h= value as the field holds it
  std::string_view domain_view() const {
    return {domain, domain_size};
  }
};

// Reads the tags of one signature header field, given whole; arc for an
// ARC-Message-Signature, else a DKIM-Signature. Tag names are compared
// exactly, as verifiers do.
void read_tags(const char *field, std::size_t len, bool arc, signature_tags &tags);

// The name of the header field whose first line begins at line (len bytes
// of it, or more): the bytes before its colon, without the blanks before
// the colon; empty when the line holds no colon.
std::string_view field_name(const char *line, std::size_t len);

enum class signature_kind : unsigned char { none, dkim, arc };

// DKIM-Signature or ARC-Message-Signature, in any case.
signature_kind kind_of_signature(std::string_view name);

// Adds the names of a signature's h= value (its header_names) to t:
// folding white space may stand anywhere in the value, and names are
// separated by colons, in any case. Returns false when the names no
// longer fit in t.
bool read_signature(signed_names &t, std::string_view header_names);

// The entry of a field name, in any case, or null.
signed_name *find_signed(signed_names &t, std::string_view name);
