#include "log_socket.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace {

[[noreturn]] void setup_failed(const std::string &what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_un address_of(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// A socket of type bound at path, which every user may write to (a pipe
// of the MTA's runs as nobody, mail or Debian-exim).
unique_fd bound_socket(const std::string &path, int type) {
  unique_fd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd)
    setup_failed("socket");
  sockaddr_un addr = address_of(path);
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    setup_failed("bind " + path);
  if (chmod(path.c_str(), 0666) != 0)
    setup_failed("chmod " + path);
  return fd;
}

// Datagrams from sockets of their own until the queue at path takes no
// more: one sender alone might run out of its own send buffer first.
// Returns how many went in.
std::size_t fill_queue(const std::string &path, std::vector<unique_fd> &fillers) {
  sockaddr_un addr = address_of(path);
  static constexpr char filler[] = "filler";
  std::size_t sent = 0;
  for (int round = 0; round < 1000; ++round) {
    unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
      setup_failed("socket");
    std::size_t by_this = 0;
    while (sendto(fd.get(), filler, sizeof filler - 1, 0, reinterpret_cast<sockaddr *>(&addr),
                  sizeof addr) == static_cast<ssize_t>(sizeof filler - 1))
      ++by_this;
    if (errno != EAGAIN)
      setup_failed("sendto " + path + " to fill its queue");
    fillers.push_back(std::move(fd));
    sent += by_this;
    if (by_this == 0)
      return sent;
  }
  throw std::runtime_error("the queue of " + path + " never filled");
}

// The helper program that runs a command with the socket as /dev/log.
const char *dev_log_exec_path() {
  return DEV_LOG_EXEC;
}

} // namespace

log_socket::log_socket(kind k) : path_(dir_.path() + "/log"), kind_(k) {
  switch (k) {
  case kind::listening:
    fd_ = bound_socket(path_, SOCK_DGRAM);
    break;
  case kind::full:
    fd_ = bound_socket(path_, SOCK_DGRAM);
    filled_ = fill_queue(path_, fillers_);
    break;
  case kind::unheard:
    bound_socket(path_, SOCK_DGRAM); // closed at once; the file stays
    break;
  case kind::stream:
    fd_ = bound_socket(path_, SOCK_STREAM);
    if (listen(fd_.get(), 8) != 0)
      setup_failed("listen " + path_);
    break;
  case kind::missing:
    break;
  }
}

std::optional<std::string> log_socket::take_one() {
  char buf[65536];
  ssize_t n = recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return std::nullopt;
  if (n < 0)
    setup_failed("recv " + path_);
  if (static_cast<std::size_t>(n) > sizeof buf)
    throw std::runtime_error("a datagram of " + std::to_string(n) + " bytes at " + path_);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> log_socket::received() {
  std::vector<std::string> got;
  if (kind_ != kind::listening && kind_ != kind::full)
    return got;
  while (std::optional<std::string> one = take_one())
    got.push_back(std::move(*one));
  return got;
}

std::string log_socket::next() {
  if (kind_ != kind::listening)
    throw std::runtime_error("next() on a log socket that nobody reads");
  pollfd p{fd_.get(), POLLIN, 0};
  int ready;
  while ((ready = poll(&p, 1, 60 * 1000)) < 0)
    if (errno != EINTR)
      setup_failed("poll " + path_);
  if (ready == 0)
    throw std::runtime_error("no datagram came to " + path_ + " in a minute");
  std::optional<std::string> one = take_one();
  if (!one)
    throw std::runtime_error("poll said a datagram waits at " + path_ + ", recv found none");
  return *one;
}

bool log_socket::connection_waiting() const {
  if (kind_ != kind::stream)
    return false;
  pollfd p{fd_.get(), POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

const char *dev_log_unavailable() {
  static const std::string why = [] {
    if (geteuid() != 0)
      return std::string("needs root: a private /dev/log takes a mount namespace of its own");
    // One child tries what every run does, and says what failed.
    log_socket probe;
    pipe_ends report = make_pipe();
    pid_t pid = fork();
    if (pid < 0)
      setup_failed("fork");
    if (pid == 0) {
      const char *failure = use_as_dev_log(probe.path().c_str());
      if (failure)
        (void)!write(report.write.get(), failure, std::strlen(failure));
      _exit(failure ? 1 : 0);
    }
    report.write.reset();
    std::string failure = read_all(report.read.get());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
      if (errno != EINTR)
        setup_failed("waitpid");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      return std::string();
    return "no private mount namespace with its own /dev/log here: " +
           (failure.empty() ? std::string("the child that tried ended otherwise") : failure);
  }();
  return why.empty() ? nullptr : why.c_str();
}

run_result run_with_dev_log(const log_socket &log, const std::string &program,
                            const run_options &options) {
  // dev_log_exec SOCKET PATH ARGV0 ARGUMENT...: the wrapper, where one is
  // set, runs inside the namespace too, and runs the program.
  std::vector<std::string> wrapper =
      options.use_wrapper ? wrapper_words() : std::vector<std::string>{};
  std::vector<std::string> words{log.path()};
  std::string invocation_name;
  if (wrapper.empty()) {
    invocation_name = options.argv0.value_or(program);
    words.insert(words.end(), {program, invocation_name});
  } else {
    std::string path =
        wrapper[0].find('/') == std::string::npos ? find_program(wrapper[0]) : wrapper[0];
    words.insert(words.end(), {path.empty() ? wrapper[0] : path});
    words.insert(words.end(), wrapper.begin(), wrapper.end());
    words.push_back(program);
    invocation_name = program;
  }
  words.insert(words.end(), options.args.begin(), options.args.end());
  run_options through = options;
  through.args = std::move(words);
  through.argv0.reset();
  through.use_wrapper = false;
  run_result r = run_program(dev_log_exec_path(), through);
  r.invocation_name = invocation_name;
  return r;
}

run_result run_quorvenal_with_dev_log(const log_socket &log, const run_options &options) {
  return run_with_dev_log(log, quorvenal_path(), options);
}

namespace {

// Reads the digits at `at` (at least min_digits, at most max_digits) as a
// number no greater than most; false without them.
bool number_at(const std::string &s, std::size_t &at, std::size_t min_digits,
               std::size_t max_digits, long most, long &value) {
  std::size_t digits = 0;
  value = 0;
  while (at < s.size() && digits < max_digits && s[at] >= '0' && s[at] <= '9') {
    value = value * 10 + (s[at++] - '0');
    ++digits;
  }
  return digits >= min_digits && value <= most;
}

bool literal_at(const std::string &s, std::size_t &at, std::string_view text) {
  if (s.compare(at, text.size(), text) != 0)
    return false;
  at += text.size();
  return true;
}

} // namespace

std::optional<syslog_line> parse_syslog_line(const std::string &datagram) {
  // "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE", the day padded with a
  // space, no line break anywhere.
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string &s = datagram;
  if (s.find_first_of("\r\n") != std::string::npos)
    return std::nullopt;
  std::size_t at = 0;
  long priority, day, hour, minute, second, pid;
  if (!literal_at(s, at, "<") || !number_at(s, at, 1, 3, 191, priority) || !literal_at(s, at, ">"))
    return std::nullopt;
  std::size_t stamp = at;
  bool month = false;
  for (std::string_view m : months)
    month = month || (s.compare(at, 3, m) == 0);
  at += 3;
  if (!month || !literal_at(s, at, " "))
    return std::nullopt;
  // The day in two places: " 1" to " 9", "10" to "31".
  bool padded = at < s.size() && s[at] == ' ';
  at += padded ? 1 : 0;
  std::size_t day_at = at;
  if (!number_at(s, at, padded ? 1 : 2, padded ? 1 : 2, 31, day) || day == 0 ||
      (!padded && s[day_at] == '0'))
    return std::nullopt;
  if (!literal_at(s, at, " ") || !number_at(s, at, 2, 2, 23, hour) || !literal_at(s, at, ":") ||
      !number_at(s, at, 2, 2, 59, minute) || !literal_at(s, at, ":") ||
      !number_at(s, at, 2, 2, 59, second) || !literal_at(s, at, " "))
    return std::nullopt;
  std::size_t stamp_end = at - 1;
  std::size_t bracket = s.find('[', at);
  if (bracket == std::string::npos || bracket == at ||
      s.substr(at, bracket - at).find_first_of(" []:") != std::string::npos)
    return std::nullopt;
  std::string ident = s.substr(at, bracket - at);
  at = bracket + 1;
  if (at >= s.size() || s[at] == '0' || !number_at(s, at, 1, 19, LONG_MAX, pid) ||
      !literal_at(s, at, "]: "))
    return std::nullopt;
  syslog_line l;
  l.facility = static_cast<int>(priority) & ~7;
  l.severity = static_cast<int>(priority) & 7;
  l.timestamp = s.substr(stamp, stamp_end - stamp);
  l.seconds_of_day = static_cast<int>(hour * 3600 + minute * 60 + second);
  l.ident = ident;
  l.pid = pid;
  l.message = s.substr(at);
  return l;
}

} // namespace test_support
