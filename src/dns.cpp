#include "dns.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ascii.hpp"

namespace {

constexpr std::int64_t NS_PER_MS = 1'000'000;
// A server is given half the deadline, shared among the servers, before
// the next is asked too (never less than MIN_SLICE): a question to three
// silent servers asks each of them twice before the deadline.
constexpr std::int64_t MIN_SLICE = 200 * NS_PER_MS;
std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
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

// Reads what has come in on the server's socket: an answer to our
// question, or a refusal; datagrams that answer something else are
// dropped. A failed read (an ICMP error, as ECONNREFUSED) sets error.
dns_reply drain(dns_server &s, const unsigned char *query, std::size_t query_name_size,
                dns_answer &a, int &rcode, int &error) {
  for (;;) {
    ssize_t n = read(s.fd, a.packet, sizeof a.packet);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        error = errno;
      return dns_reply::none;
    }
    a.size = static_cast<std::size_t>(n);
    dns_reply got = dns_check_reply(query, query_name_size, a, rcode);
    if (got != dns_reply::none)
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
  put(view_of(s));
}

void text_out::put_number(unsigned long n) {
  char digits[20];
  put(decimal(n, digits));
}

void text_out::put_name(const unsigned char *wire) {
  for (std::size_t at = 0; wire[at] != 0; at += wire[at] + 1u) {
    if (at != 0)
      put(".");
    put({reinterpret_cast<const char *>(wire + at + 1), wire[at]});
  }
}

void dns_begin(dns_resolver &r, int deadline_ms, const char *resolv_conf) {
  if (deadline_ms < 0)
    deadline_ms = 0;
  r.deadline_ms = deadline_ms;
  r.deadline = now_ns() + deadline_ms * NS_PER_MS;
  r.questions = 0;
  r.queries = 0;
  r.random_used = sizeof r.random_pool;
  r.failure[0] = 0;
  name_server found[DNS_SERVERS_MAX];
  r.server_count = read_name_servers(resolv_conf, found);
  for (int i = 0; i < r.server_count; ++i)
    r.servers[i] = {found[i], -1, false, false};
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
  unsigned char query[DNS_QUERY_MAX];
  std::size_t q = dns_query(random_id(r), name, type, query);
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
      dns_reply got = drain(s, query, name_size, a, rcode, error);
      if (error != 0) {
        failed[k] = true;
        s.unusable = true;
        fail(r, "no DNS server at", &s, nullptr, error);
        send_at = now;
        continue;
      }
      switch (got) {
      case dns_reply::none:
        break;
      case dns_reply::answer:
        return true;
      case dns_reply::truncated:
        fail(r, "truncated answer from", &s, name);
        return false;
      case dns_reply::malformed:
        fail(r, "malformed answer from", &s, name);
        return false;
      case dns_reply::refused:
        failed[k] = true;
        fail(r, rcode_name(rcode), &s, name);
        send_at = now; // the next server at once
        break;
      }
    }
  }
}
