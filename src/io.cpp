#include "io.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/uio.h>
#include <unistd.h>

const char *invocation_name = "quorvenal";

constinit out_stream standard_output{STDOUT_FILENO, 0, {}};

namespace {

// One writev(2) to standard error: a single line, never interleaved.
[[noreturn]] void die_with(const char *const *parts, int count) {
  iovec iov[8];
  for (int i = 0; i < count; ++i)
    iov[i] = {const_cast<char *>(parts[i]), std::strlen(parts[i])};
  // Nothing is left to report a failing standard error to; the exit
  // status still tells the caller.
  (void)writev(STDERR_FILENO, iov, count);
  std::exit(1);
}

} // namespace

void die_errno(const char *what, int err) {
  const char *parts[] = {invocation_name, ": ", what, " failed: ", std::strerror(err), "\n"};
  die_with(parts, 6);
}

void die(const char *message) {
  const char *parts[] = {invocation_name, ": ", message, "\n"};
  die_with(parts, 4);
}

void full_write(int fd, const void *p, std::size_t n) {
  auto *bytes = static_cast<const char *>(p);
  while (n > 0) {
    ssize_t written = write(fd, bytes, n);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      die_errno("write()", errno);
    }
    // A write that moves nothing would loop forever; count it as a full disk.
    if (written == 0)
      die_errno("write()", ENOSPC);
    bytes += written;
    n -= static_cast<std::size_t>(written);
  }
}

void out_flush(out_stream &out) {
  std::size_t n = out.len;
  out.len = 0;
  full_write(out.fd, out.buf, n);
}

void out_put(out_stream &out, const void *p, std::size_t n) {
  if (n <= sizeof out.buf - out.len) {
    std::memcpy(out.buf + out.len, p, n);
    out.len += n;
    return;
  }
  out_flush(out);
  if (n >= sizeof out.buf) {
    full_write(out.fd, p, n);
    return;
  }
  std::memcpy(out.buf, p, n);
  out.len = n;
}

std::size_t read_input(int fd, void *p, std::size_t n, out_stream &produced) {
  for (;;) {
    ssize_t got = read(fd, p, n);
    if (got >= 0)
      return static_cast<std::size_t>(got);
    if (errno == EINTR)
      continue;
    int err = errno;
    out_flush(produced);
    die_errno("read()", err);
  }
}
