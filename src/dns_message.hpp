// The DNS messages a lookup sends and reads (RFC 1035): names in wire
// form, a query of one question with EDNS0, and the checks an answer
// must pass to count as the answer to that question; the TXT records it
// holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The largest answer read; the servers are asked for no more than
// DNS_EDNS_PAYLOAD, the size that avoids fragmented datagrams.
inline constexpr std::size_t DNS_PACKET_MAX = 4096;
inline constexpr std::uint16_t DNS_EDNS_PAYLOAD = 1232;
// A name in wire form: length-prefixed labels and the root's zero byte.
inline constexpr std::size_t DNS_NAME_MAX = 255;
// A query: the header, the name, its type and class, and the OPT record.
inline constexpr std::size_t DNS_QUERY_MAX = 12 + DNS_NAME_MAX + 4 + 11;

inline constexpr std::uint16_t DNS_TYPE_A = 1;
inline constexpr std::uint16_t DNS_TYPE_CNAME = 5;
inline constexpr std::uint16_t DNS_TYPE_TXT = 16;

inline std::uint16_t get16(const unsigned char *p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The bytes of a name in wire form, its root's zero byte counted.
std::size_t wire_size(const unsigned char *name);

// name (a domain, without a trailing dot) in wire form, behind prefix (a
// label and its dot, such as "_dmarc.", or empty); false when the name
// cannot be asked (an empty or overlong label, or more than 255 bytes).
bool dns_wire_name(std::string_view prefix, std::string_view name, unsigned char *wire,
                   std::size_t &size);

// The query for the records of type of name (wire form) under id, into
// query (DNS_QUERY_MAX bytes): recursion desired, EDNS0. Returns its size.
std::size_t dns_query(std::uint16_t id, const unsigned char *name, std::uint16_t type,
                      unsigned char *query);

// One answer, and what was learnt of the name asked.
struct dns_answer {
  bool name_error;  // NXDOMAIN: the name (or the end of its CNAME chain) does not exist
  bool name_exists; // the name asked exists: NOERROR, or a record of its own in the answer
  std::size_t size;
  std::size_t answers_at; // the answer section
  unsigned answer_count;
  std::size_t final_name_size; // the name the records are of, after CNAMEs
  unsigned char final_name[DNS_NAME_MAX];
  unsigned char packet[DNS_PACKET_MAX];
};

enum class dns_reply : unsigned char {
  none,      // not an answer to this query: another ID, name or type, or no answer at all
  answer,    // NOERROR or NXDOMAIN, its records checked
  refused,   // another code, or a referral (neither recursion nor authority)
  truncated, // TC set: the records did not fit
  malformed, // records that run past the packet, a CNAME loop
};

// What the a.size bytes of a.packet are to query, whose name is
// query_name_size bytes: with an answer, a's other fields are filled;
// rcode is the code of a refusal, -1 for a referral.
dns_reply dns_check_reply(const unsigned char *query, std::size_t query_name_size, dns_answer &a,
                          int &rcode);

// Where dns_next_txt goes on from; start with {}.
struct dns_cursor {
  std::size_t at = 0;
  unsigned index = 0;
};

// The next TXT record of the answer's final name, its character-strings
// joined; false when there are no more. text must hold DNS_PACKET_MAX
// bytes, more than any record of an answer.
bool dns_next_txt(const dns_answer &a, dns_cursor &c, char *text, std::size_t &size);
