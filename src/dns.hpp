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

#include "dns_message.hpp"
#include "resolv_conf.hpp"

struct dns_server : name_server {
  int fd;        // -1 until the first question sent to it
  bool silent;   // let a question go unanswered: asked last from then on
  bool unusable; // no socket, no route, or its port refused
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

// Asks the servers for the records of type of name (wire form), each in
// turn until one answers or the deadline passes. True with an answer
// (NOERROR or NXDOMAIN); false, with r.failure saying why, on silence,
// SERVFAIL or any other refusal from every server, a truncated or
// malformed answer, or no usable server.
bool dns_ask(dns_resolver &r, const unsigned char *name, std::uint16_t type, dns_answer &a);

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
