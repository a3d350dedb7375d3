#include "fd.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace test_support {

namespace {

[[noreturn]] void setup_failed(const char *what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0)
    if (errno != EINTR)
      setup_failed("poll");
}

} // namespace

void unique_fd::reset(int fd) {
  if (fd_ >= 0)
    close(fd_);
  fd_ = fd;
}

pipe_ends make_pipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0)
    setup_failed("pipe2");
  return {unique_fd(p[0]), unique_fd(p[1])};
}

socket_ends make_socket_pair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    setup_failed("socketpair");
  return {unique_fd(sv[0]), unique_fd(sv[1])};
}

unique_fd make_memfd(const char *name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0)
    setup_failed("memfd_create");
  return unique_fd(fd);
}

int memfd_holding(const std::string &bytes) {
  unique_fd fd = make_memfd("input");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0)
      setup_failed("pwrite");
    done += static_cast<std::size_t>(n);
  }
  return fd.release();
}

std::string file_contents(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(s.size()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      setup_failed("pread");
    if (n == 0)
      return s;
    s.append(buf, static_cast<std::size_t>(n));
  }
}

void set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0)
    setup_failed("fcntl");
}

bool write_all(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN) {
      wait_for(fd, POLLOUT);
      continue;
    }
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
      return false;
    setup_failed("write");
  }
  return true;
}

std::string read_exactly(int fd, std::size_t n) {
  std::string s(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, s.data() + got, n - got);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0 && errno == EAGAIN) {
      wait_for(fd, POLLIN);
      continue;
    }
    if (r < 0)
      setup_failed("read");
    if (r == 0)
      break;
    got += static_cast<std::size_t>(r);
  }
  s.resize(got);
  return s;
}

std::string read_all(int fd) {
  std::string s;
  for (;;) {
    std::string piece = read_exactly(fd, 65536);
    s += piece;
    if (piece.size() < 65536)
      return s;
  }
}

int unread_bytes(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0)
    setup_failed("ioctl FIONREAD");
  return n;
}

std::size_t fill_pipe(int fd) {
  static const std::string filler(65536, 'F');
  std::size_t total = 0;
  for (;;) {
    ssize_t n = write(fd, filler.data(), filler.size());
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN)
      return total;
    setup_failed("write to fill a pipe");
  }
}

feeder::feeder(unique_fd fd, std::string bytes, bool ragged)
    : thread_([fd = std::move(fd), bytes = std::move(bytes), ragged]() mutable {
        std::size_t done = 0;
        for (std::size_t piece = 1; ragged && done < bytes.size(); piece = piece * 3 + 1) {
          std::size_t n = std::min(piece, bytes.size() - done);
          if (!write_all(fd.get(), bytes.substr(done, n)))
            break;
          done += n;
        }
        if (!ragged)
          write_all(fd.get(), bytes);
        fd.reset();
      }) {}

feeder::~feeder() {
  join();
}

void feeder::join() {
  if (thread_.joinable())
    thread_.join();
}

drainer::drainer(unique_fd fd)
    : thread_([this, fd = std::move(fd)]() mutable {
        bytes_ = read_all(fd.get());
        fd.reset();
      }) {}

drainer::~drainer() {
  if (thread_.joinable())
    thread_.join();
}

std::string drainer::take() {
  if (thread_.joinable())
    thread_.join();
  return std::move(bytes_);
}

std::string escaped(const std::string &bytes) {
  std::string s;
  char hex[8];
  for (unsigned char c : bytes) {
    switch (c) {
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\\':
      s += "\\\\";
      break;
    case 0:
      s += "\\0";
      break;
    default:
      if (c < 32 || c > 126) {
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        s += hex;
      } else {
        s += static_cast<char>(c);
      }
    }
  }
  return s;
}

std::string spelt_words(const std::vector<std::string> &args) {
  std::string name;
  for (const std::string &a : args) {
    name += name.empty() ? "" : "_";
    if (a.empty())
      name += "empty";
    for (char c : a) {
      switch (c) {
      case '-':
        name += "dash";
        break;
      case '=':
        name += "eq";
        break;
      case ' ':
      case '\t':
        name += "_sp_";
        break;
      case '|':
        name += "bar";
        break;
      case '&':
        name += "amp";
        break;
      case ';':
        name += "semi";
        break;
      case '<':
        name += "lt";
        break;
      case '>':
        name += "gt";
        break;
      default:
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
    }
  }
  // GoogleTest names must stay readable; long words are cut.
  return name.empty() ? "none" : name.substr(0, 120);
}

std::string quoted_words(const std::vector<std::string> &args) {
  std::string s;
  for (const std::string &a : args)
    s += " '" + a + "'";
  return s;
}

std::string reason(int err) {
  return std::strerror(err);
}

std::string failure_line(const std::string &name, const char *what, int err) {
  return name + ": " + what + " failed: " + reason(err) + "\n";
}

temp_dir::temp_dir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvenal-test.XXXXXX";
  if (!mkdtemp(pattern.data()))
    setup_failed("mkdtemp");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool process_ended(pid_t pid) {
  int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return true;
  char stat[512] = {};
  ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  // "pid (comm) S ...": the state follows the last parenthesis.
  const char *paren = n > 0 ? std::strrchr(stat, ')') : nullptr;
  return !paren || paren[1] == '\0' || paren[2] == 'Z' || paren[2] == 'X';
}

bool sleeps_in(pid_t pid, pid_t tid, const std::vector<long> &calls) {
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char what[64] = {};
  ssize_t n = read(fd, what, sizeof what - 1);
  close(fd);
  // "running", or the number of the call it sleeps in and its arguments.
  if (n <= 0 || what[0] < '0' || what[0] > '9')
    return false;
  long call = std::strtol(what, nullptr, 10);
  for (long c : calls)
    if (c == call)
      return true;
  return false;
}

const std::vector<long> &poll_calls() {
#ifdef SYS_poll
  static const std::vector<long> calls = {SYS_poll, SYS_ppoll};
#else
  static const std::vector<long> calls = {SYS_ppoll};
#endif
  return calls;
}

void wait_step(const char *what, int round) {
  // A minute at most, looking often at first and then every 10 ms.
  if (round > 6000 + 100)
    throw std::runtime_error(std::string("gave up waiting until ") + what);
  std::this_thread::sleep_for(std::chrono::microseconds(round < 100 ? 100 : 10000));
}

} // namespace test_support
