// Descriptors for tests: pipes, socket pairs and memory files owned by
// the test, feeding and draining them, and the program's one-line
// diagnostic as the tests expect it. No dependency on the built binary:
// the unit tests link this alone (CMake target `test_fd`); test_support
// (run_binary.hpp) builds on it.
//
// Setup failures (a pipe or memfd that cannot be made) throw
// std::system_error, which GoogleTest reports as a failed test.
#pragma once

#include <concepts>
#include <cstddef>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace test_support {

// A descriptor closed when it leaves scope.
class unique_fd {
public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  ~unique_fd() {
    reset();
  }
  int get() const {
    return fd_;
  }
  explicit operator bool() const {
    return fd_ >= 0;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

private:
  int fd_ = -1;
};

// Both ends of a pipe (close-on-exec): bytes written to `write` come out of `read`.
struct pipe_ends {
  unique_fd read;
  unique_fd write;
};
pipe_ends make_pipe();

// A connected pair of Unix stream sockets (close-on-exec).
struct socket_ends {
  unique_fd a;
  unique_fd b;
};
socket_ends make_socket_pair();

// An empty anonymous regular file (memfd, close-on-exec).
unique_fd make_memfd(const char *name);

// An anonymous regular file (memfd) holding `bytes`, at offset 0. The
// caller owns the descriptor.
int memfd_holding(const std::string &bytes);

// Everything in the regular file fd, read from offset 0 whatever its
// position.
std::string file_contents(int fd);

// Sets or clears O_NONBLOCK on the open file description of fd (shared
// with every copy of the descriptor, a child's too).
void set_nonblocking(int fd, bool on);

// Writes all of bytes to fd, waiting where fd is non-blocking. Returns
// false when the reader went away (EPIPE, ECONNRESET) before the end: a
// program may rightly stop reading early.
bool write_all(int fd, const std::string &bytes);

// Reads fd until end of input.
std::string read_all(int fd);

// Reads until n bytes have come, or fewer at end of input.
std::string read_exactly(int fd, std::size_t n);

// Bytes in a pipe or socket not yet read (FIONREAD).
int unread_bytes(int fd);

// Fills the pipe whose write end is fd until a write would block; fd
// must be non-blocking. Returns the bytes written (the filler is 'F's).
std::size_t fill_pipe(int fd);

// Feeds bytes into fd from a thread of its own and closes fd at the end,
// which is then the end of the reader's input. Ragged: in pieces of 1, 4,
// 13, 40, ... bytes, so that the reader's reads end at uneven places.
class feeder {
public:
  feeder(unique_fd fd, std::string bytes, bool ragged = false);
  feeder(const feeder &) = delete;
  feeder &operator=(const feeder &) = delete;
  ~feeder(); // joins
  void join();

private:
  std::thread thread_;
};

// Reads fd to its end from a thread of its own (so that a writer to it
// never blocks on a full pipe), then closes it.
class drainer {
public:
  explicit drainer(unique_fd fd);
  drainer(const drainer &) = delete;
  drainer &operator=(const drainer &) = delete;
  ~drainer(); // joins
  // Waits for the end of input and returns everything read.
  std::string take();

private:
  std::string bytes_;
  std::thread thread_;
};

// "a\x00b\n" -> "a\\0b\\n": bytes made readable for a failure message.
std::string escaped(const std::string &bytes);

// strerror(err): the reason the program's diagnostics give for a failed call.
std::string reason(int err);

// The program's diagnostic for a failed call: "<name>: <what> failed: <reason(err)>\n".
std::string failure_line(const std::string &name, const char *what, int err);

// A fresh directory under $TMPDIR (or /tmp), removed with what it holds.
class temp_dir {
public:
  temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  ~temp_dir();
  const std::string &path() const {
    return path_;
  }

private:
  std::string path_;
};

// True once the process has ended (a zombie not yet waited for counts).
bool process_ended(pid_t pid);

// True once the thread `tid` of process `pid` (tid == pid for a process
// of one thread) sleeps in one of the system calls, as /proc reports;
// false while it runs or sleeps elsewhere, and once it has ended.
bool sleeps_in(pid_t pid, pid_t tid, const std::vector<long> &calls);

// The system calls that wait for a descriptor: poll(2) and ppoll(2).
const std::vector<long> &poll_calls();

// Waits until done() holds, looking again and again; throws when it has
// not held after a minute, which only a broken setup explains (a test's
// outcome never depends on how long this takes).
template <typename Pred> void wait_until(Pred done, const char *what);
void wait_step(const char *what, int round);

template <typename Pred> void wait_until(Pred done, const char *what) {
  for (int round = 0; !done(); ++round)
    wait_step(what, round);
}

// A table of cases for a parameterised GoogleTest suite is a static
// std::vector of rows, each with a `name`, given to the suite by address:
//
//   INSTANTIATE_TEST_SUITE_P(prefix, suite,
//                            ::testing::ValuesIn(test_support::row_addresses(table())),
//                            test_support::row_name);
//
// A row then reaches its test without a copy (some hold megabytes), each
// test is named by its row, and with `using test_support::PrintTo;` in the
// namespace of the rows, GoogleTest prints a row as its name.

// The addresses of a table's rows, for ::testing::ValuesIn.
template <typename Row> std::vector<const Row *> row_addresses(const std::vector<Row> &table) {
  std::vector<const Row *> rows;
  for (const Row &r : table)
    rows.push_back(&r);
  return rows;
}

// The test name of a row: its `name`.
inline constexpr auto row_name = [](const auto &param_info) {
  return std::string(param_info.param->name);
};

template <typename Row>
concept named_row = requires(const Row &row) {
  std::string(row.name);
};

// GoogleTest prints a parameter with the PrintTo it finds beside its type;
// a row passed by address is printed as its name, not as an address.
template <named_row Row> void PrintTo(const Row *row, std::ostream *os) {
  *os << row->name;
}

// A row of a command-line table has no name: its argument words are one.
// spelt_words({"-x", "a b"}) is "dashx_a_sp_b"; quoted_words gives
// " '-x' 'a b'", as a shell would take them.
std::string spelt_words(const std::vector<std::string> &args);
std::string quoted_words(const std::vector<std::string> &args);

template <typename Row>
concept words_row = !named_row<Row> && requires(const Row &row) {
  { row.args } -> std::convertible_to<const std::vector<std::string> &>;
};

inline constexpr auto row_words_name = [](const auto &param_info) {
  return spelt_words(param_info.param->args);
};

template <words_row Row> void PrintTo(const Row *row, std::ostream *os) {
  *os << "quorvenal" << quoted_words(row->args);
}

} // namespace test_support
