#include "resolv_conf.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include "ascii.hpp"

namespace {

bool parse_ipv4(std::string_view s, unsigned char out[4]) {
  int octet = 0;
  unsigned value = 0;
  int digits = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0)
        return false; // a leading zero, as inet_pton refuses
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255)
        return false;
      ++digits;
    } else if (c == '.' && digits != 0 && octet < 3) {
      out[octet++] = static_cast<unsigned char>(value);
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (digits == 0 || octet != 3)
    return false;
  out[3] = static_cast<unsigned char>(value);
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool parse_ipv6(std::string_view s, unsigned char out[16]) {
  std::uint16_t head[8], tail[8];
  int heads = 0, tails = 0;
  bool gap = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    gap = true;
    i = 2;
  }
  while (i < s.size()) {
    if (heads + tails == 8)
      return false;
    std::size_t j = i;
    while (j < s.size() && hex_value(s[j]) >= 0)
      ++j;
    if (j < s.size() && s[j] == '.') {
      unsigned char v4[4];
      if (heads + tails > 6 || !parse_ipv4(part(s, i), v4))
        return false;
      std::uint16_t *groups = gap ? tail : head;
      int &count = gap ? tails : heads;
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      break;
    }
    if (j == i || j - i > 4)
      return false;
    unsigned value = 0;
    for (std::size_t k = i; k < j; ++k)
      value = value << 4 | static_cast<unsigned>(hex_value(s[k]));
    (gap ? tail[tails++] : head[heads++]) = static_cast<std::uint16_t>(value);
    i = j;
    if (i == s.size())
      break;
    if (s[i] != ':' || ++i == s.size())
      return false;
    if (s[i] == ':') {
      if (gap)
        return false;
      gap = true;
      ++i;
    }
  }
  if (gap ? heads + tails > 7 : heads != 8)
    return false;
  std::uint16_t groups[8] = {};
  for (int k = 0; k < heads; ++k)
    groups[k] = head[k];
  for (int k = 0; k < tails; ++k)
    groups[8 - tails + k] = tail[k];
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<unsigned char>(groups[k] >> 8);
    out[2 * k + 1] = static_cast<unsigned char>(groups[k]);
  }
  return true;
}

// An interface's index, read from sysfs as if_nametoindex(3) would find
// it, without another import of libc.
bool interface_index(std::string_view name, std::uint32_t &index) {
  constexpr std::string_view dir = "/sys/class/net/", file = "/ifindex";
  if (name.empty() || name.size() > 15 || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos)
    return false;
  char path[64];
  std::size_t n = 0;
  for (std::string_view piece : {dir, name, file})
    for (char c : piece)
      path[n++] = c;
  path[n] = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char text[16];
  ssize_t got;
  do
    got = read(fd, text, sizeof text);
  while (got < 0 && errno == EINTR);
  close(fd);
  index = 0;
  ssize_t k = 0;
  for (; k < got && text[k] >= '0' && text[k] <= '9'; ++k)
    index = index * 10 + static_cast<std::uint32_t>(text[k] - '0');
  return k > 0 && index != 0;
}

bool parse_scope(std::string_view s, std::uint32_t &scope) {
  if (s.empty())
    return false;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return interface_index(s, scope);
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFFFFFFu)
      return false;
  }
  scope = static_cast<std::uint32_t>(value);
  return true;
}

bool take_line(std::string_view line, name_server &s) {
  constexpr std::string_view key = "nameserver";
  // As in glibc: the keyword begins the line, and blanks follow it.
  if (!line.starts_with(key))
    return false;
  line.remove_prefix(key.size());
  if (line.empty() || (line[0] != ' ' && line[0] != '\t'))
    return false;
  std::size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos)
    return false;
  line.remove_prefix(begin);
  std::string_view word = part(line, 0, line.find_first_of(" \t\r"));
  if (word.size() >= sizeof s.text || !dns_server_address(word, s.address, s.address_size))
    return false;
  std::memcpy(s.text, word.data(), word.size());
  s.text[word.size()] = 0;
  return true;
}

} // namespace

bool dns_server_address(std::string_view text, sockaddr_storage &address, socklen_t &size) {
  address = {};
  unsigned char bytes[16];
  if (parse_ipv4(text, bytes)) {
    auto &in = reinterpret_cast<sockaddr_in &>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(53);
    std::memcpy(&in.sin_addr, bytes, 4);
    size = sizeof in;
    return true;
  }
  std::size_t percent = text.find('%');
  std::uint32_t scope = 0;
  if (!parse_ipv6(part(text, 0, percent), bytes) ||
      (percent != std::string_view::npos && !parse_scope(part(text, percent + 1), scope)))
    return false;
  auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(53);
  std::memcpy(&in6.sin6_addr, bytes, 16);
  in6.sin6_scope_id = scope;
  size = sizeof in6;
  return true;
}

int read_name_servers(const char *path, name_server (&servers)[DNS_SERVERS_MAX]) {
  int count = 0;
  auto take = [&](std::string_view line) {
    if (count < DNS_SERVERS_MAX && take_line(line, servers[count]))
      ++count;
  };
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  char buf[4096];
  char line[512]; // the rest of a longer line names no server
  std::size_t used = 0;
  for (; fd >= 0;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        take({line, used});
        used = 0;
      } else if (used < sizeof line) {
        line[used++] = buf[i];
      }
    }
  }
  if (fd >= 0) {
    take({line, used});
    close(fd);
  }
  if (count == 0)
    take("nameserver 127.0.0.1"); // glibc's default
  return count;
}
