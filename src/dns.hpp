// A small DNS stub resolver for the few questions a DMARC lookup asks.
// The servers are those of /etc/resolv.conf, as every MTA on the machine
// uses them, but the timing is our own: one deadline for all the
// questions of a lookup, whatever the servers do. glibc's res_query waits
// 10 s for one silent server and longer for several, while the posting
// waits in the MTA's pipe.
//
// It asks over UDP alone, with EDNS0 so that a TXT answer need not be
// truncated; a truncated answer is a failure, not a reason to retry over
// TCP. Each server has its own connected, non-blocking, close-on-exec
// socket, so the kernel drops datagrams from other addresses, and an
// answer counts only with the question's random ID and the question
// itself. Nothing is allocated; no library beyond libc is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/socket.h>

// The bytes of s from pos on, at most n of them: substr without its
// exception, which would bring libstdc++ into the program.
inline std::string_view part(std::string_view s, std::size_t pos,
                             std::size_t n = std::string_view::npos) {
  if (pos > s.size())
    pos = s.size();
  if (n > s.size() - pos)
    n = s.size() - pos;
  return {s.data() + pos, n};
}

// glibc reads at most three nameserver lines (MAXNS).
inline constexpr int DNS_SERVERS_MAX = 3;
// The largest answer read; the servers are asked for no more than
// DNS_EDNS_PAYLOAD, the size that avoids fragmented datagrams.
inline constexpr std::size_t DNS_PACKET_MAX = 4096;
inline constexpr std::uint16_t DNS_EDNS_PAYLOAD = 1232;
// A name in wire form: length-prefixed labels and the root's zero byte.
inline constexpr std::size_t DNS_NAME_MAX = 255;

inline constexpr std::uint16_t DNS_TYPE_A = 1;
inline constexpr std::uint16_t DNS_TYPE_CNAME = 5;
inline constexpr std::uint16_t DNS_TYPE_TXT = 16;

struct dns_server {
  sockaddr_storage address;
  socklen_t address_size;
  int fd;        // -1 until the first question sent to it
  bool silent;   // let a question go unanswered: asked last from then on
  bool unusable; // no socket, no route, or its port refused
  char text[64]; // the address as resolv.conf writes it
};

struct dns_resolver {
  dns_server servers[DNS_SERVERS_MAX];
  int server_count;
  std::int64_t deadline; // CLOCK_MONOTONIC, in nanoseconds
  int deadline_ms;
  unsigned questions; // names asked
  unsigned queries;   // datagrams sent
  unsigned char random_pool[32];
  std::size_t random_used;
  char failure[320]; // why the last question failed, in ASCII
};

// Starts a lookup that must end deadline_ms from now: the servers are read
// from resolv_conf, and glibc's default (127.0.0.1) stands in where it
// names none or cannot be read.
void dns_begin(dns_resolver &r, int deadline_ms, const char *resolv_conf = "/etc/resolv.conf");

// Closes the lookup's sockets.
void dns_end(dns_resolver &r);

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

// Asks the servers for the records of type of name (wire form), each in
// turn until one answers or the deadline passes. True with an answer
// (NOERROR or NXDOMAIN); false, with r.failure saying why, on silence,
// SERVFAIL or any other refusal from every server, a truncated or
// malformed answer, or no usable server.
bool dns_ask(dns_resolver &r, const unsigned char *name, std::uint16_t type, dns_answer &a);

// Where dns_next_txt goes on from; start with {}.
struct dns_cursor {
  std::size_t at = 0;
  unsigned index = 0;
};

// The next TXT record of the answer's final name, its character-strings
// joined; false when there are no more. text must hold DNS_PACKET_MAX
// bytes, more than any record of an answer.
bool dns_next_txt(const dns_answer &a, dns_cursor &c, char *text, std::size_t &size);

// A nameserver address as resolv.conf writes it (IPv4 dotted quad, or
// IPv6 with an optional %scope, numeric or an interface name), with
// port 53. False when it is none.
bool dns_server_address(std::string_view text, sockaddr_storage &address, socklen_t &size);

// name (a domain, without a trailing dot) in wire form, behind prefix (a
// label and its dot, such as "_dmarc.", or empty); false when the name
// cannot be asked (an empty or overlong label, or more than 255 bytes).
bool dns_wire_name(std::string_view prefix, std::string_view name, unsigned char *wire,
                   std::size_t &size);

// A fixed, NUL-terminated text for the mail log: what does not fit is cut.
struct text_out {
  char *text;
  std::size_t capacity;
  std::size_t size = 0;

  void put(std::string_view s);
  // A NUL-terminated text, measured here: a call of strlen would be one
  // more import of libc for every start of the program.
  void put(const char *s);
  void put_number(unsigned long n);
  void put_name(const unsigned char *wire); // a wire-form name, dotted
};
