#include "dns_message.hpp"

#include <cstring>

#include "ascii.hpp"

namespace {

// More CNAMEs in a row than a DMARC record sits behind are taken for a loop.
constexpr int CNAME_HOPS_MAX = 8;

// Wire names compare in any letter case; length bytes are below 'A'.
bool same_name(const unsigned char *a, std::size_t a_size, const unsigned char *b,
               std::size_t b_size) {
  if (a_size != b_size)
    return false;
  for (std::size_t i = 0; i < a_size; ++i)
    if (to_lower(a[i]) != to_lower(b[i]))
      return false;
  return true;
}

// The name at `at` of the packet, its compression pointers followed, into
// out in wire form; next is where the packet goes on after it.
bool read_name(const unsigned char *packet, std::size_t size, std::size_t at, unsigned char *out,
               std::size_t &out_size, std::size_t &next) {
  std::size_t used = 0;
  bool jumped = false;
  int jumps = 0;
  for (;;) {
    if (at >= size)
      return false;
    unsigned len = packet[at];
    if (len == 0) {
      out[used++] = 0;
      if (!jumped)
        next = at + 1;
      out_size = used;
      return true;
    }
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= size || ++jumps > 64)
        return false;
      if (!jumped)
        next = at + 2;
      jumped = true;
      at = (len & 0x3Fu) << 8 | packet[at + 1];
      continue;
    }
    if ((len & 0xC0) != 0 || at + 1 + len > size || used + 1 + len + 1 > DNS_NAME_MAX)
      return false;
    std::memcpy(out + used, packet + at, len + 1);
    used += len + 1;
    at += len + 1;
  }
}

} // namespace

std::size_t wire_size(const unsigned char *name) {
  std::size_t at = 0;
  while (name[at] != 0)
    at += name[at] + 1u;
  return at + 1;
}

bool dns_wire_name(std::string_view prefix, std::string_view name, unsigned char *wire,
                   std::size_t &size) {
  if (name.empty())
    return false;
  std::size_t used = 0, label = 0;
  wire[0] = 0;
  for (std::string_view piece : {prefix, name}) {
    for (char c : piece) {
      if (c == '.') {
        if (wire[label] == 0)
          return false;
        label = used + 1;
        if (label >= DNS_NAME_MAX)
          return false;
        wire[label] = 0;
        ++used;
        continue;
      }
      if (wire[label] == 63 || used + 2 >= DNS_NAME_MAX)
        return false;
      ++wire[label];
      wire[++used] = to_lower(static_cast<unsigned char>(c));
    }
  }
  if (wire[label] == 0)
    return false;
  wire[++used] = 0;
  size = used + 1;
  return true;
}

std::size_t dns_query(std::uint16_t id, const unsigned char *name, std::uint16_t type,
                      unsigned char *query) {
  std::size_t name_size = wire_size(name), q = 0;
  for (int b : {id >> 8, id & 0xFF, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 1})
    query[q++] = static_cast<unsigned char>(b); // RD, one question, one OPT record
  std::memcpy(query + q, name, name_size);
  q += name_size;
  for (int b : {type >> 8, type & 0xFF, 0, 1, // class IN
                0, 0, 41, DNS_EDNS_PAYLOAD >> 8, DNS_EDNS_PAYLOAD & 0xFF, 0, 0, 0, 0, 0, 0})
    query[q++] = static_cast<unsigned char>(b);
  return q;
}

dns_reply dns_check_reply(const unsigned char *query, std::size_t query_name_size, dns_answer &a,
                          int &rcode) {
  const unsigned char *p = a.packet;
  std::size_t n = a.size;
  const unsigned char *name = query + 12;
  unsigned char seen[DNS_NAME_MAX];
  std::size_t seen_size, at;
  if (n < 12 || p[0] != query[0] || p[1] != query[1] || (p[2] & 0x80) == 0 || (p[2] & 0x78) != 0 ||
      get16(p + 4) != 1)
    return dns_reply::none;
  if (!read_name(p, n, 12, seen, seen_size, at) || at + 4 > n ||
      !same_name(seen, seen_size, name, query_name_size) ||
      std::memcmp(p + at, query + 12 + query_name_size, 4) != 0)
    return dns_reply::none;
  at += 4;
  // From here on it is the answer to our question, from our server.
  if (p[2] & 0x02)
    return dns_reply::truncated;
  rcode = p[3] & 0x0F;
  if (rcode != 0 && rcode != 3)
    return dns_reply::refused;
  // Neither recursion available nor an authoritative answer: a referral
  // from a server that does not recurse, which says nothing of the name.
  if ((p[3] & 0x80) == 0 && (p[2] & 0x04) == 0) {
    rcode = -1;
    return dns_reply::refused;
  }
  a.answers_at = at;
  a.answer_count = get16(p + 6);
  bool owned = false;
  for (unsigned i = 0; i < a.answer_count; ++i) {
    if (!read_name(p, n, at, seen, seen_size, at) || at + 10 > n)
      return dns_reply::malformed;
    std::uint16_t type = get16(p + at);
    std::size_t rdata = at + 10, end = rdata + get16(p + at + 8);
    if (end > n)
      return dns_reply::malformed;
    if (type == DNS_TYPE_TXT) {
      std::size_t k = rdata;
      while (k < end)
        k += 1u + p[k];
      if (k != end)
        return dns_reply::malformed;
    }
    owned = owned || same_name(seen, seen_size, name, query_name_size);
    at = end;
  }
  std::memcpy(a.final_name, name, query_name_size);
  a.final_name_size = query_name_size;
  for (int hop = 0;; ++hop) {
    bool moved = false;
    at = a.answers_at;
    for (unsigned i = 0; i < a.answer_count && !moved; ++i) {
      read_name(p, n, at, seen, seen_size, at);
      std::size_t end = at + 10 + get16(p + at + 8);
      if (get16(p + at) == DNS_TYPE_CNAME && get16(p + at + 2) == 1 &&
          same_name(seen, seen_size, a.final_name, a.final_name_size)) {
        std::size_t ignored;
        if (hop == CNAME_HOPS_MAX ||
            !read_name(p, end, at + 10, a.final_name, a.final_name_size, ignored))
          return dns_reply::malformed;
        moved = true;
      }
      at = end;
    }
    if (!moved)
      break;
  }
  a.name_error = rcode == 3;
  a.name_exists = rcode == 0 || owned;
  return dns_reply::answer;
}

bool dns_next_txt(const dns_answer &a, dns_cursor &c, char *text, std::size_t &size) {
  const unsigned char *p = a.packet;
  if (c.index == 0)
    c.at = a.answers_at;
  while (c.index < a.answer_count) {
    unsigned char owner[DNS_NAME_MAX];
    std::size_t owner_size, at;
    read_name(p, a.size, c.at, owner, owner_size, at); // checked by dns_ask
    std::size_t rdata = at + 10, end = rdata + get16(p + at + 8);
    c.at = end;
    ++c.index;
    if (get16(p + at) != DNS_TYPE_TXT || get16(p + at + 2) != 1 ||
        !same_name(owner, owner_size, a.final_name, a.final_name_size))
      continue;
    size = 0;
    for (std::size_t k = rdata; k < end; k += 1u + p[k]) {
      std::memcpy(text + size, p + k + 1, p[k]);
      size += p[k];
    }
    return true;
  }
  return false;
}
