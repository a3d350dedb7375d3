// A syslog daemon's socket of a test's own, in every state the program's
// mail log must cope with, and programs run with it as their /dev/log.
// Link the CMake target `test_log_socket`.
//
//   test_support::log_socket log; // a datagram socket that the test reads
//   SKIP_WITHOUT_DEV_LOG();       // as root, with mount namespaces
//   test_support::run_options o;
//   o.args = {"-x", "list@example.org", "--", "/bin/false"};
//   o.input = "...";
//   test_support::run_result r = test_support::run_quorvenal_with_dev_log(log, o);
//   std::vector<std::string> lines = log.received(); // what came, in order
//   std::optional<test_support::syslog_line> l = test_support::parse_syslog_line(lines.at(0));
//   // l->severity == LOG_WARNING, l->pid, l->message == "list=..., status=deferred (...)"
//
// Once the run has ended, everything it sent is in the socket's queue, so
// received() is exact: an empty vector means nothing was logged.
//
// A child of the test's own (after fork) makes the socket its /dev/log
// with test_support::use_as_dev_log(log.path().c_str()) from dev_log.hpp.
// Setup failures throw std::system_error or std::runtime_error, which
// GoogleTest reports as a failed test.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "dev_log.hpp"
#include "run_binary.hpp"

namespace test_support {

class log_socket {
public:
  enum class kind {
    listening, // a datagram socket that the test reads, as syslogd's
    full,      // the same, its queue filled and never read: a daemon that stopped
    unheard,   // a socket file that nobody listens on: a daemon that died
    stream,    // a listening stream socket, where a datagram one is expected
    missing,   // no file at all: no syslog daemon on the machine
  };
  explicit log_socket(kind k = kind::listening);
  log_socket(const log_socket &) = delete;
  log_socket &operator=(const log_socket &) = delete;

  // DIR/log, in a temporary directory of its own.
  const std::string &path() const {
    return path_;
  }

  // Every datagram in the queue now, in the order sent, without waiting
  // (for `full`, the fillers first). Empty for the kinds nobody reads.
  std::vector<std::string> received();

  // The next datagram, waiting for it; throws after a minute without one,
  // which only a broken setup explains.
  std::string next();

  // For `full`: the datagrams that filled the queue, each "filler".
  std::size_t filled() const {
    return filled_;
  }

  // For `stream`: a connection waits to be accepted.
  bool connection_waiting() const;

private:
  std::optional<std::string> take_one();

  temp_dir dir_;
  std::string path_;
  kind kind_;
  unique_fd fd_;
  std::vector<unique_fd> fillers_;
  std::size_t filled_ = 0;
};

// Why no child can be given a /dev/log of its own here (not root, no mount
// namespaces), or nullptr when one can.
const char *dev_log_unavailable();

// Runs program as run_program does (the same options: words, argv[0],
// environment, descriptors, signals, QUORVENAL_TEST_WRAPPER), in a private
// mount namespace whose /dev/log is log, through the helper dev_log_exec.
// A namespace that cannot be made ends the run with status 99.
run_result run_with_dev_log(const log_socket &log, const std::string &program,
                            const run_options &options);

// run_with_dev_log(log, quorvenal_path(), options).
run_result run_quorvenal_with_dev_log(const log_socket &log, const run_options &options);

// A datagram in the form syslog(3) sends: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE".
struct syslog_line {
  int facility;          // LOG_MAIL, ... (already shifted, as in syslog.h)
  int severity;          // LOG_ERR, LOG_WARNING, ...
  std::string timestamp; // "Mmm dd hh:mm:ss", as sent
  int seconds_of_day;    // the timestamp's hh:mm:ss in seconds
  std::string ident;
  long pid;
  std::string message;
};

// The datagram's parts, or nothing when it is not exactly of that form (a
// valid month and day, a 24-hour time, no line break anywhere).
std::optional<syslog_line> parse_syslog_line(const std::string &datagram);

} // namespace test_support

// In a GoogleTest body: skips the test where a child cannot have its own /dev/log.
#define SKIP_WITHOUT_DEV_LOG()                                                                     \
  do {                                                                                             \
    if (const char *why_ = test_support::dev_log_unavailable())                                    \
      GTEST_SKIP() << why_;                                                                        \
  } while (0)
