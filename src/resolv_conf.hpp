// The name servers a lookup asks: those of /etc/resolv.conf, as every MTA
// on the machine uses them, read as glibc reads them: the lines that
// begin with "nameserver", at most three, an IPv4 or IPv6 address each
// (with an optional %scope); 127.0.0.1 where there are none.
#pragma once

#include <string_view>

#include <sys/socket.h>

// glibc reads at most three nameserver lines (MAXNS).
inline constexpr int DNS_SERVERS_MAX = 3;

struct name_server {
  sockaddr_storage address; // port 53
  socklen_t address_size;
  char text[64]; // the address as resolv.conf writes it
};

// Reads the servers of the file at path into servers; returns how many.
int read_name_servers(const char *path, name_server (&servers)[DNS_SERVERS_MAX]);

// A nameserver address as resolv.conf writes it (IPv4 dotted quad, or
// IPv6 with an optional %scope, numeric or an interface name), with
// port 53. False when it is none.
bool dns_server_address(std::string_view text, sockaddr_storage &address, socklen_t &size);
