#include "dns.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "ascii.hpp"

namespace {

constexpr std::int64_t NS_PER_MS = 1'000'000;
// A server is given half the deadline, shared among the servers, before
// the next is asked too (never less than MIN_SLICE): a question to three
// silent servers asks each of them twice before the deadline.
constexpr std::int64_t MIN_SLICE = 200 * NS_PER_MS;
// More CNAMEs in a row than a DMARC record sits behind are taken for a loop.
constexpr int CNAME_HOPS_MAX = 8;

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::uint16_t get16(const unsigned char *p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::size_t wire_size(const unsigned char *name) {
  std::size_t at = 0;
  while (name[at] != 0)
    at += name[at] + 1u;
  return at + 1;
}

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

void fail(dns_resolver &r, std::string_view what, const dns_server *s = nullptr,
          const unsigned char *name = nullptr, int error = 0) {
  text_out t{r.failure, sizeof r.failure};
  t.put(what);
  if (s) {
    t.put(" ");
    t.put(s->text);
  }
  if (name) {
    t.put(" for ");
    t.put_name(name);
  }
  if (error) {
    t.put(": ");
    t.put(std::strerror(error));
  }
}

// Query IDs come from the kernel's random source. Where it cannot be read
// (a chroot without /dev), from the clock: easier for a spoofer to guess,
// and a forged p=none costs the poster's signatures, but the lookup works.
void refill_random(dns_resolver &r) {
  std::size_t got = 0;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (got < sizeof r.random_pool) {
      ssize_t n = read(fd, r.random_pool + got, sizeof r.random_pool - got);
      if (n > 0)
        got += static_cast<std::size_t>(n);
      else if (n < 0 && errno == EINTR)
        continue;
      else
        break;
    }
    close(fd);
  }
  std::uint64_t x = static_cast<std::uint64_t>(now_ns());
  for (; got < sizeof r.random_pool; ++got) {
    x += 0x9E3779B97F4A7C15u;
    std::uint64_t z = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    r.random_pool[got] = static_cast<unsigned char>(z >> 56);
  }
  r.random_used = 0;
}

std::uint16_t random_id(dns_resolver &r) {
  if (r.random_used + 2 > sizeof r.random_pool)
    refill_random(r);
  std::uint16_t id = get16(r.random_pool + r.random_used);
  r.random_used += 2;
  return id;
}

bool parse_ipv4(std::string_view s, unsigned char out[4]) {
  int part = 0;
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
    } else if (c == '.' && digits != 0 && part < 3) {
      out[part++] = static_cast<unsigned char>(value);
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (digits == 0 || part != 3)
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

void take_line(dns_resolver &r, std::string_view line) {
  constexpr std::string_view key = "nameserver";
  // As in glibc: the keyword begins the line, and blanks follow it.
  if (r.server_count == DNS_SERVERS_MAX || !line.starts_with(key))
    return;
  line.remove_prefix(key.size());
  if (line.empty() || (line[0] != ' ' && line[0] != '\t'))
    return;
  std::size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos)
    return;
  line.remove_prefix(begin);
  std::string_view word = part(line, 0, line.find_first_of(" \t\r"));
  dns_server &s = r.servers[r.server_count];
  if (word.size() >= sizeof s.text || !dns_server_address(word, s.address, s.address_size))
    return;
  std::memcpy(s.text, word.data(), word.size());
  s.text[word.size()] = 0;
  s.fd = -1;
  s.silent = false;
  s.unusable = false;
  ++r.server_count;
}

void read_servers(dns_resolver &r, const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  char buf[4096];
  char line[512]; // the rest of a longer line names no server
  std::size_t used = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        take_line(r, {line, used});
        used = 0;
      } else if (used < sizeof line) {
        line[used++] = buf[i];
      }
    }
  }
  take_line(r, {line, used});
  close(fd);
}

bool send_to(dns_resolver &r, dns_server &s, const unsigned char *query, std::size_t size,
             const unsigned char *name) {
  if (s.fd < 0) {
    int fd = socket(s.address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      s.unusable = true;
      fail(r, "no socket for", &s, nullptr, errno);
      return false;
    }
    int rc;
    do
      rc = connect(fd, reinterpret_cast<const sockaddr *>(&s.address), s.address_size);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      int error = errno;
      close(fd);
      s.unusable = true;
      fail(r, "cannot reach", &s, nullptr, error);
      return false;
    }
    s.fd = fd;
  }
  ssize_t n;
  do
    n = write(s.fd, query, size);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(size))
    return true;
  // A full send buffer loses this datagram only: the next slice sends
  // again. Anything else (an ICMP error pending, as ECONNREFUSED) leaves
  // the server out.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return true;
  s.unusable = true;
  fail(r, "cannot send to", &s, name, n < 0 ? errno : EMSGSIZE);
  return false;
}

enum class reply { none, answer, refused, truncated, malformed, unreachable };

// Whether the packet answers our question, and how.
reply check_reply(const unsigned char *query, std::size_t query_name_size, dns_answer &a,
                  int &rcode) {
  const unsigned char *p = a.packet;
  std::size_t n = a.size;
  const unsigned char *name = query + 12;
  unsigned char seen[DNS_NAME_MAX];
  std::size_t seen_size, at;
  if (n < 12 || p[0] != query[0] || p[1] != query[1] || (p[2] & 0x80) == 0 || (p[2] & 0x78) != 0 ||
      get16(p + 4) != 1)
    return reply::none;
  if (!read_name(p, n, 12, seen, seen_size, at) || at + 4 > n ||
      !same_name(seen, seen_size, name, query_name_size) ||
      std::memcmp(p + at, query + 12 + query_name_size, 4) != 0)
    return reply::none;
  at += 4;
  // From here on it is the answer to our question, from our server.
  if (p[2] & 0x02)
    return reply::truncated;
  rcode = p[3] & 0x0F;
  if (rcode != 0 && rcode != 3)
    return reply::refused;
  // Neither recursion available nor an authoritative answer: a referral
  // from a server that does not recurse, which says nothing of the name.
  if ((p[3] & 0x80) == 0 && (p[2] & 0x04) == 0) {
    rcode = -1;
    return reply::refused;
  }
  a.answers_at = at;
  a.answer_count = get16(p + 6);
  bool owned = false;
  for (unsigned i = 0; i < a.answer_count; ++i) {
    if (!read_name(p, n, at, seen, seen_size, at) || at + 10 > n)
      return reply::malformed;
    std::uint16_t type = get16(p + at);
    std::size_t rdata = at + 10, end = rdata + get16(p + at + 8);
    if (end > n)
      return reply::malformed;
    if (type == DNS_TYPE_TXT) {
      std::size_t k = rdata;
      while (k < end)
        k += 1u + p[k];
      if (k != end)
        return reply::malformed;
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
          return reply::malformed;
        moved = true;
      }
      at = end;
    }
    if (!moved)
      break;
  }
  a.name_error = rcode == 3;
  a.name_exists = rcode == 0 || owned;
  return reply::answer;
}

// Reads what has come in on the server's socket: an answer to our
// question, or a refusal; datagrams that answer something else are
// dropped.
reply drain(dns_server &s, const unsigned char *query, std::size_t query_name_size, dns_answer &a,
            int &rcode, int &error) {
  for (;;) {
    ssize_t n = read(s.fd, a.packet, sizeof a.packet);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return reply::none;
      error = errno;
      return reply::unreachable;
    }
    a.size = static_cast<std::size_t>(n);
    reply got = check_reply(query, query_name_size, a, rcode);
    if (got != reply::none)
      return got;
  }
}

const char *rcode_name(int rcode) {
  switch (rcode) {
  case -1:
    return "no recursion from";
  case 1:
    return "FORMERR from";
  case 2:
    return "SERVFAIL from";
  case 4:
    return "NOTIMP from";
  case 5:
    return "REFUSED from";
  default:
    return "an error code from";
  }
}

void fail_silence(dns_resolver &r, const bool *asked, const bool *failed) {
  text_out t{r.failure, sizeof r.failure};
  t.put("no answer from ");
  bool first = true;
  for (int i = 0; i < r.server_count; ++i) {
    if (!asked[i] || failed[i])
      continue;
    if (!first)
      t.put(", ");
    t.put(r.servers[i].text);
    first = false;
  }
  t.put(" within ");
  if (r.deadline_ms % 1000 == 0) {
    t.put_number(static_cast<unsigned long>(r.deadline_ms / 1000));
    t.put(" s");
  } else {
    t.put_number(static_cast<unsigned long>(r.deadline_ms));
    t.put(" ms");
  }
}

} // namespace

void text_out::put(std::string_view s) {
  for (char c : s)
    if (size + 1 < capacity)
      text[size++] = c;
  text[size] = 0;
}

void text_out::put(const char *s) {
  std::size_t n = 0;
  while (s[n] != 0)
    ++n;
  put(std::string_view(s, n));
}

void text_out::put_number(unsigned long n) {
  char digits[24];
  std::size_t k = sizeof digits;
  do
    digits[--k] = static_cast<char>('0' + n % 10);
  while ((n /= 10) != 0);
  put({digits + k, sizeof digits - k});
}

void text_out::put_name(const unsigned char *wire) {
  for (std::size_t at = 0; wire[at] != 0; at += wire[at] + 1u) {
    if (at != 0)
      put(".");
    put({reinterpret_cast<const char *>(wire + at + 1), wire[at]});
  }
}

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

void dns_begin(dns_resolver &r, int deadline_ms, const char *resolv_conf) {
  if (deadline_ms < 0)
    deadline_ms = 0;
  r.deadline_ms = deadline_ms;
  r.deadline = now_ns() + deadline_ms * NS_PER_MS;
  r.server_count = 0;
  r.questions = 0;
  r.queries = 0;
  r.random_used = sizeof r.random_pool;
  r.failure[0] = 0;
  read_servers(r, resolv_conf);
  if (r.server_count == 0)
    take_line(r, "nameserver 127.0.0.1");
}

void dns_end(dns_resolver &r) {
  for (int i = 0; i < r.server_count; ++i)
    if (r.servers[i].fd >= 0) {
      close(r.servers[i].fd);
      r.servers[i].fd = -1;
    }
}

bool dns_ask(dns_resolver &r, const unsigned char *name, std::uint16_t type, dns_answer &a) {
  std::size_t name_size = wire_size(name);
  unsigned char query[12 + DNS_NAME_MAX + 4 + 11];
  std::uint16_t id = random_id(r);
  std::size_t q = 0;
  for (int b : {id >> 8, id & 0xFF, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 1})
    query[q++] = static_cast<unsigned char>(b); // RD, one question, one OPT record
  std::memcpy(query + q, name, name_size);
  q += name_size;
  for (int b : {type >> 8, type & 0xFF, 0, 1, // class IN
                0, 0, 41, DNS_EDNS_PAYLOAD >> 8, DNS_EDNS_PAYLOAD & 0xFF, 0, 0, 0, 0, 0, 0})
    query[q++] = static_cast<unsigned char>(b);
  ++r.questions;

  // Servers that answered before are asked first, in their order.
  int order[DNS_SERVERS_MAX], count = 0;
  for (bool silent : {false, true})
    for (int i = 0; i < r.server_count; ++i)
      if (!r.servers[i].unusable && r.servers[i].silent == silent)
        order[count++] = i;
  if (count == 0) {
    if (r.failure[0] == 0)
      fail(r, "no usable DNS server");
    return false;
  }
  bool asked[DNS_SERVERS_MAX] = {}, failed[DNS_SERVERS_MAX] = {};
  std::int64_t slice = r.deadline_ms * NS_PER_MS / (2 * count);
  if (slice < MIN_SLICE)
    slice = MIN_SLICE;
  int next = 0, last = -1;
  std::int64_t send_at = 0;
  for (;;) {
    std::int64_t now = now_ns();
    if (now >= r.deadline) {
      fail_silence(r, asked, failed);
      return false;
    }
    if (now >= send_at) {
      if (last >= 0 && !failed[last])
        r.servers[last].silent = true;
      int pick = -1;
      for (int k = 0; k < count && pick < 0; ++k) {
        int i = order[(next + k) % count];
        if (!failed[i] && !r.servers[i].unusable) {
          pick = i;
          next = (next + k + 1) % count;
        }
      }
      if (pick < 0)
        return false; // every server refused: r.failure says how the last did
      if (!send_to(r, r.servers[pick], query, q, name)) {
        failed[pick] = true;
        last = -1;
        continue;
      }
      ++r.queries;
      asked[pick] = true;
      last = pick;
      send_at = now + slice;
    }
    // Every slot is polled, the unused ones as -1, which poll(2) skips:
    // a constant count keeps the fortified build from a checked poll.
    pollfd fds[DNS_SERVERS_MAX];
    int waiting = 0;
    for (int i = 0; i < DNS_SERVERS_MAX; ++i) {
      bool open = i < r.server_count && asked[i] && !failed[i];
      fds[i] = {open ? r.servers[i].fd : -1, POLLIN, 0};
      waiting += open;
    }
    if (waiting == 0) {
      send_at = now;
      continue;
    }
    std::int64_t until = send_at < r.deadline ? send_at : r.deadline;
    int timeout = static_cast<int>((until - now + NS_PER_MS - 1) / NS_PER_MS);
    int ready = poll(fds, DNS_SERVERS_MAX, timeout);
    if (ready < 0 && errno != EINTR) {
      fail(r, "poll failed", nullptr, nullptr, errno);
      return false;
    }
    for (int k = 0; ready > 0 && k < DNS_SERVERS_MAX; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0)
        continue;
      dns_server &s = r.servers[k];
      int rcode = 0, error = 0;
      switch (drain(s, query, name_size, a, rcode, error)) {
      case reply::none:
        break;
      case reply::answer:
        return true;
      case reply::truncated:
        fail(r, "truncated answer from", &s, name);
        return false;
      case reply::malformed:
        fail(r, "malformed answer from", &s, name);
        return false;
      case reply::refused:
        failed[k] = true;
        fail(r, rcode_name(rcode), &s, name);
        send_at = now; // the next server at once
        break;
      case reply::unreachable:
        failed[k] = true;
        s.unusable = true;
        fail(r, "no DNS server at", &s, nullptr, error);
        send_at = now;
        break;
      }
    }
  }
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
