#include "io.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mail_log.hpp"

const char *invocation_name = "quorvenal";
char **environment = nullptr;
int failure_status = 1;

namespace {
char standard_output_buf[OUTBUFSIZE];
}

constinit out_stream standard_output{::write, STDOUT_FILENO, standard_output_buf, OUTBUFSIZE,
                                     0,       "write()"};

void say(std::initializer_list<const char *> parts) {
  // Built whole and written at once, so that concurrent writers cannot
  // split the line; a line longer than this is cut.
  static char line[8192];
  std::size_t len = 0;
  auto append = [&](const char *text) {
    while (*text && len < sizeof line - 1)
      line[len++] = *text++;
  };
  append(invocation_name);
  append(": ");
  for (const char *part : parts)
    append(part);
  line[len++] = '\n';
  // Nothing is left to report a failing standard error to; the exit
  // status still tells the caller. (A cast to void would not quiet the
  // compiler here: write is declared warn_unused_result.)
  if (write(STDERR_FILENO, line, len) < 0)
    return;
}

void ignore_signal(int sig, struct sigaction *was) {
  struct sigaction ignore {}; // value-initialised: no signal blocked in the handler
  ignore.sa_handler = SIG_IGN;
  // It fails only for a signal that cannot be caught or does not exist.
  sigaction(sig, &ignore, was);
}

void die(std::initializer_list<const char *> parts) {
  // The status that keeps the posting must reach the transport agent even
  // when nobody reads standard error: a SIGPIPE there would end the
  // process by a signal, which an MTA may take as a permanent failure.
  if (failure_status == STATUS_TEMPFAIL)
    ignore_signal(SIGPIPE);
  say(parts);
  // The MTA may throw standard error away: the mail log says it too. With
  // 75 the posting waits in the queue; with 1 the next stage of the pipe
  // has read a copy cut where the failure came.
  mail_log(failure_status == STATUS_TEMPFAIL ? log_event::deferred : log_event::truncated, parts);
  std::exit(failure_status);
}

void die_errno(const char *what, int err) {
  die({what, " failed: ", std::strerror(err)});
}

const char *environment_value(const char *name) {
  for (char **e = environment; e && *e; ++e) {
    const char *v = *e;
    const char *n = name;
    while (*n && *v == *n)
      ++v, ++n;
    if (!*n && *v == '=')
      return v + 1;
  }
  return nullptr;
}

namespace {

// EAGAIN from a descriptor in non-blocking mode, which some runtimes
// hand to their children: it only means "not now". From a blocking one
// (a socket's receive timeout) it is a real failure.
bool must_wait(int fd, int err) {
  if (err != EAGAIN && err != EWOULDBLOCK)
    return false;
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK);
}

void wait_until_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0)
    if (errno != EINTR)
      die_errno("poll()", errno);
}

// What a write that moved nothing means: no progress, as on a full disk.
[[noreturn]] void fail_write(const out_stream &out, ssize_t result, int err) {
  die_errno(out.what, result == 0 ? ENOSPC : err);
}

#ifdef __linux__
// Whether the kernel may move the rest of the input by reference.
enum class kernel_moves {
  never,
  at_once,
  // From a pipe into a pipe: only once a read has shown that the input
  // is no pipe in packet mode (O_DIRECT). Spliced on, the packets would
  // stay packets in the output, and a next stage reading less than a
  // packet at a time would lose the rest of each (dd bs=1000). The mode
  // is set on the write end, which we cannot see; but a read from a
  // packet pipe ends with its first packet, and no packet holds more
  // than a page, so a read that returns more was not stopped by one.
  // (A writer that turns packet mode on in the middle of a message is
  // not noticed.) Our own reads, of a buffer larger than a page, never
  // cut a packet short. Into a file or a socket, packets are plain bytes.
  after_a_read_beyond_a_page,
};

// Only pipe and socket buffers may be moved by reference: the pages of a
// regular file stay the file's, so a rewrite of the file after we have
// exited would change what the next stage reads, and splice(2) stops at
// the size the inode claims rather than at the end of the data. A test's
// scripted read or write is never bypassed.
kernel_moves how_kernel_moves(const in_stream &in, const out_stream &out) {
  struct stat in_st, out_st;
  if (in.op != ::read || out.op != ::write || fstat(in.fd, &in_st) != 0)
    return kernel_moves::never;
  if (S_ISSOCK(in_st.st_mode))
    return kernel_moves::at_once;
  if (!S_ISFIFO(in_st.st_mode))
    return kernel_moves::never;
  // When standard output cannot be looked at, it is taken for a pipe.
  if (fstat(out.fd, &out_st) == 0 && !S_ISFIFO(out_st.st_mode))
    return kernel_moves::at_once;
  return kernel_moves::after_a_read_beyond_a_page;
}

// Moves the rest of the input with splice(2), through a pipe of our own:
// each call then has one side that is ours, so a failure belongs to the
// input or to the output without guessing. Returns false, with nothing
// lost, where the kernel cannot move these bytes (an appending file, a
// file system without splice); read and write take over.
bool splice_rest(in_stream &in, out_stream &out, char *buf, std::size_t size) {
  // Closed again before the function returns, and so before any exec.
  int through[2];
  if (pipe(through) != 0)
    return false;
  bool moved_all = true;
  for (;;) {
    ssize_t held = splice(in.fd, nullptr, through[1], nullptr, std::size_t{1} << 20, SPLICE_F_MOVE);
    if (held == 0)
      break;
    if (held < 0) {
      if (errno == EINTR)
        continue;
      if (must_wait(in.fd, errno)) {
        wait_until_ready(in.fd, POLLIN);
        continue;
      }
      if (errno == EINVAL || errno == ENOSYS) {
        moved_all = false;
        break;
      }
      die_errno("read()", errno);
    }
    while (held > 0) {
      ssize_t put = splice(through[0], nullptr, out.fd, nullptr, static_cast<std::size_t>(held),
                           SPLICE_F_MOVE);
      if (put > 0) {
        held -= put;
        continue;
      }
      if (put < 0 && errno == EINTR)
        continue;
      if (put < 0 && must_wait(out.fd, errno)) {
        wait_until_ready(out.fd, POLLOUT);
        continue;
      }
      if (put < 0 && (errno == EINVAL || errno == ENOSYS)) {
        // The output takes no pages: what our pipe holds goes by write.
        while (held > 0) {
          ssize_t got = read(through[0], buf, size);
          if (got <= 0)
            die_errno("read()", got == 0 ? EIO : errno);
          full_write(out, buf, static_cast<std::size_t>(got));
          held -= got;
        }
        moved_all = false;
        break;
      }
      fail_write(out, put, errno);
    }
    if (!moved_all)
      break;
  }
  close(through[0]);
  close(through[1]);
  return moved_all;
}
#endif

} // namespace

void full_write(out_stream &out, const void *p, std::size_t n) {
  auto *bytes = static_cast<const char *>(p);
  while (n > 0) {
    ssize_t written = out.op(out.fd, bytes, n);
    if (written > 0) {
      bytes += written;
      n -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0 && must_wait(out.fd, errno)) {
      wait_until_ready(out.fd, POLLOUT);
      continue;
    }
    fail_write(out, written, errno);
  }
}

void out_flush(out_stream &out) {
  std::size_t n = out.len;
  out.len = 0;
  full_write(out, out.buf, n);
}

void out_put(out_stream &out, const void *p, std::size_t n) {
  if (n <= out.size - out.len) {
    std::memcpy(out.buf + out.len, p, n);
    out.len += n;
    return;
  }
  out_flush(out);
  if (n >= out.size) {
    full_write(out, p, n);
    return;
  }
  std::memcpy(out.buf, p, n);
  out.len = n;
}

void out_close(out_stream &out) {
  out_flush(out);
  // EBADF: the descriptor was closed from the start, and since a write
  // to it would have failed already, nothing was written.
  if (close(out.fd) != 0 && errno != EBADF)
    die_errno(out.what, errno);
}

ssize_t read_input(in_stream &in, void *p, std::size_t n) {
  for (;;) {
    ssize_t got = in.op(in.fd, p, n);
    if (got >= 0)
      return got;
    int err = errno;
    if (err == EINTR)
      continue;
    if (!must_wait(in.fd, err)) {
      errno = err; // as the read left it, whatever fcntl(2) did
      return -1;
    }
    wait_until_ready(in.fd, POLLIN);
  }
}

void copy_rest(in_stream &in, out_stream &out, char *buf, std::size_t size) {
  out_flush(out);
#ifdef __linux__
  kernel_moves moves = how_kernel_moves(in, out);
  if (moves == kernel_moves::at_once && splice_rest(in, out, buf, size))
    return;
  const long page = sysconf(_SC_PAGESIZE);
#endif
  for (;;) {
    ssize_t n = read_input(in, buf, size);
    if (n == 0)
      return;
    if (n < 0)
      die_errno("read()", errno);
    full_write(out, buf, static_cast<std::size_t>(n));
#ifdef __linux__
    if (moves == kernel_moves::after_a_read_beyond_a_page && page > 0 && n > page) {
      if (splice_rest(in, out, buf, size))
        return;
      moves = kernel_moves::never;
    }
#endif
  }
}
