// The writer and the reader of src/io.hpp. Through their seams (the write
// and read functions of out_stream and in_stream), scripted tables give
// them what a kernel may: short counts, a write that moves nothing, EINTR,
// EAGAIN on a blocking and on a non-blocking descriptor, EIO, ENOSPC.
// On real descriptors, a full or empty non-blocking pipe and a signal
// that interrupts a blocked call, each arranged in a fixed order rather
// than by timers. A failure ends the process with one line (death tests).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "capture.hpp"
#include "fd.hpp"
#include "header_filter.hpp"
#include "io.hpp"

using test_support::file_contents;
using test_support::owned_out;
using test_support::unique_fd;

namespace {

using test_support::PrintTo;

// One scripted result of a read or write function: up to `bytes` bytes
// moved (at most what was asked), 0 returned, or a failure with errno.
struct step {
  ssize_t bytes;
  int err;
};
constexpr step moves(ssize_t n) {
  return {n, 0};
}
constexpr step returns_zero() {
  return {0, 0};
}
constexpr step fails(int err) {
  return {-1, err};
}

// The script of the calls to come, and the sizes they were asked for.
// Past the end of the script every call moves all it is asked.
struct script {
  std::vector<step> steps;
  std::size_t at = 0;
  std::vector<std::size_t> asked;

  void reset(std::vector<step> s) {
    steps = std::move(s);
    at = 0;
    asked.clear();
  }
  // What the next call of n bytes does: the count to move, or -1 with errno set.
  ssize_t next(std::size_t n) {
    asked.push_back(n);
    if (at == steps.size())
      return static_cast<ssize_t>(n);
    step s = steps[at++];
    if (s.bytes < 0) {
      errno = s.err;
      return -1;
    }
    return std::min(s.bytes, static_cast<ssize_t>(n));
  }
};

script writes, reads;

// The bytes that pass go to the real descriptor, so that what was
// written before a failure can be read back after the process ended.
ssize_t scripted_write(int fd, const void *p, std::size_t n) {
  ssize_t k = writes.next(n);
  return k <= 0 ? k : ::write(fd, p, static_cast<std::size_t>(k));
}

ssize_t scripted_read(int fd, void *p, std::size_t n) {
  ssize_t k = reads.next(n);
  return k <= 0 ? k : ::read(fd, p, static_cast<std::size_t>(k));
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

const char *const test_name_of_program = "./bin/quorvenal-io";

// EAGAIN is "not now" only on a non-blocking descriptor.
enum fd_mode { blocking, nonblocking };

// A descriptor number that no test opens.
constexpr int never_open = 1000;

std::string failure_line(const char *what, int err) {
  return test_support::failure_line(test_name_of_program, what, err);
}

// Failures end the process with failure_status and one line on standard
// error that begins with the invocation name.
class io : public ::testing::Test {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast"); // the child shares our memfds
    invocation_name = test_name_of_program;
  }
  void TearDown() override {
    invocation_name = "quorvenal";
  }
};

// --- Writes that succeed in the end -------------------------------------

struct write_case {
  const char *name;
  std::vector<step> script;
  fd_mode mode;
  std::size_t calls;
};

class full_write_completes : public io, public ::testing::WithParamInterface<const write_case *> {};

TEST_P(full_write_completes, every_byte_once_and_in_order) {
  const write_case &c = *GetParam();
  const std::string data = pattern(100000);
  unique_fd fd = test_support::make_memfd("out");
  test_support::set_nonblocking(fd.get(), c.mode == nonblocking);
  owned_out out(fd.get(), scripted_write);
  writes.reset(c.script);
  full_write(out.s, data.data(), data.size());
  EXPECT_TRUE(file_contents(fd.get()) == data) << "bytes lost, repeated or reordered";
  EXPECT_EQ(writes.asked.size(), c.calls);
  // Each call asks for what the ones before it left.
  for (std::size_t i = 1; i < writes.asked.size(); ++i) {
    EXPECT_LE(writes.asked[i], writes.asked[i - 1]) << "call " << i;
  }
}

const std::vector<write_case> &write_cases() {
  // clang-format off
  static const std::vector<write_case> table = {
      {"short_writes", {moves(1), moves(2), moves(4096), moves(3)}, blocking, 5},
      {"interrupted_before_any_byte", {fails(EINTR), fails(EINTR)}, blocking, 3},
      {"interrupted_between_short_writes", {moves(5), fails(EINTR), moves(7), fails(EINTR)},
       blocking, 5},
      {"would_block_on_a_non_blocking_descriptor",
       {fails(EAGAIN), moves(10), fails(EWOULDBLOCK), fails(EAGAIN)}, nonblocking, 5},
      {"interrupted_while_waiting", {fails(EAGAIN), fails(EINTR)}, nonblocking, 3},
  };
  // clang-format on
  return table;
}

INSTANTIATE_TEST_SUITE_P(scripted, full_write_completes,
                         ::testing::ValuesIn(test_support::row_addresses(write_cases())),
                         test_support::row_name);

// --- Writes that fail ----------------------------------------------------

enum class out_fd_kind {
  memfd,             // through the script
  nonblocking_memfd, // through the script
  dev_full,          // write(2) itself
  closed,            // write(2) to a descriptor closed before
  pipe_without_reader,
};

struct write_failure {
  const char *name;
  out_fd_kind fd;
  std::vector<step> script;
  const char *what; // out.what: the call the diagnostic names
  int err;
  std::size_t written_first; // bytes that reached the descriptor before the failure
};

class full_write_fails : public io, public ::testing::WithParamInterface<const write_failure *> {};

TEST_P(full_write_fails, with_one_line_after_what_was_written) {
  const write_failure &c = *GetParam();
  const std::string data = pattern(5000);
  unique_fd fd;
  unique_fd reader; // a pipe's read end, closed before the write
  write_fn op = scripted_write;
  switch (c.fd) {
  case out_fd_kind::memfd:
  case out_fd_kind::nonblocking_memfd:
    fd = test_support::make_memfd("out");
    test_support::set_nonblocking(fd.get(), c.fd == out_fd_kind::nonblocking_memfd);
    break;
  case out_fd_kind::dev_full:
    fd.reset(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    op = ::write;
    break;
  case out_fd_kind::closed:
    ASSERT_EQ(fcntl(never_open, F_GETFD), -1);
    op = ::write;
    break;
  case out_fd_kind::pipe_without_reader: {
    test_support::pipe_ends p = test_support::make_pipe();
    fd = std::move(p.write);
    op = ::write;
    break;
  }
  }
  owned_out out(fd ? fd.get() : never_open, op);
  out.s.what = c.what;
  writes.reset(c.script);
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_IGN);
        full_write(out.s, data.data(), data.size());
      },
      ::testing::ExitedWithCode(1), ::testing::Eq(failure_line(c.what, c.err)));
  if (c.fd == out_fd_kind::memfd || c.fd == out_fd_kind::nonblocking_memfd) {
    EXPECT_TRUE(file_contents(fd.get()) == data.substr(0, c.written_first));
  }
}

const std::vector<write_failure> &write_failures() {
  // clang-format off
  static const std::vector<write_failure> table = {
      // A write that moves nothing would loop for ever: a full disk.
      {"zero_byte_write", out_fd_kind::memfd, {returns_zero()}, "write()", ENOSPC, 0},
      {"zero_byte_write_after_short_ones", out_fd_kind::memfd,
       {moves(10), moves(20), returns_zero()}, "write()", ENOSPC, 30},
      {"no_space", out_fd_kind::memfd, {moves(100), fails(ENOSPC)}, "write()", ENOSPC, 100},
      {"input_output_error", out_fd_kind::memfd, {fails(EIO)}, "write()", EIO, 0},
      {"broken_pipe", out_fd_kind::memfd, {moves(1), fails(EPIPE)}, "write()", EPIPE, 1},
      // From a blocking descriptor (a socket's send timeout) it is a real failure.
      {"would_block_on_a_blocking_descriptor", out_fd_kind::memfd, {fails(EAGAIN)}, "write()",
       EAGAIN, 0},
      {"failure_after_waiting", out_fd_kind::nonblocking_memfd,
       {moves(3), fails(EAGAIN), fails(EIO)}, "write()", EIO, 3},
      {"named_by_the_stream", out_fd_kind::memfd, {returns_zero()},
       "write() to the temporary file", ENOSPC, 0},
      {"dev_full", out_fd_kind::dev_full, {}, "write()", ENOSPC, 0},
      {"closed_descriptor", out_fd_kind::closed, {}, "write()", EBADF, 0},
      {"pipe_without_reader_sigpipe_ignored", out_fd_kind::pipe_without_reader, {}, "write()",
       EPIPE, 0},
  };
  // clang-format on
  return table;
}

INSTANTIATE_TEST_SUITE_P(scripted, full_write_fails,
                         ::testing::ValuesIn(test_support::row_addresses(write_failures())),
                         test_support::row_name);

TEST_F(io, failure_ends_with_failure_status) {
  unique_fd fd = test_support::make_memfd("out");
  owned_out out(fd.get(), scripted_write);
  writes.reset({returns_zero()});
  EXPECT_EXIT(
      {
        failure_status = STATUS_TEMPFAIL;
        full_write(out.s, "x", 1);
      },
      ::testing::ExitedWithCode(STATUS_TEMPFAIL), ::testing::Eq(failure_line("write()", ENOSPC)));
}

// --- The output buffer ---------------------------------------------------

struct put_case {
  const char *name;
  std::vector<std::size_t> pieces;
  std::vector<std::size_t> writes_before_flush; // sizes of the write calls
  std::size_t held;                             // bytes left in the buffer
};

class out_put_buffers : public io, public ::testing::WithParamInterface<const put_case *> {};

TEST_P(out_put_buffers, writes_only_when_full_and_keeps_order) {
  const put_case &c = *GetParam();
  std::size_t total = 0;
  for (std::size_t n : c.pieces)
    total += n;
  const std::string data = pattern(total);
  unique_fd fd = test_support::make_memfd("out");
  owned_out out(fd.get(), scripted_write);
  writes.reset({});
  std::size_t at = 0;
  for (std::size_t n : c.pieces) {
    out_put(out.s, data.data() + at, n);
    at += n;
  }
  EXPECT_THAT(writes.asked, ::testing::ElementsAreArray(c.writes_before_flush));
  EXPECT_EQ(out.s.len, c.held);
  EXPECT_TRUE(file_contents(fd.get()) == data.substr(0, total - c.held));
  out_flush(out.s);
  EXPECT_EQ(writes.asked.size(), c.writes_before_flush.size() + (c.held ? 1 : 0))
      << "a flush writes what is held in one call, and an empty flush writes nothing";
  EXPECT_TRUE(file_contents(fd.get()) == data);
  out_flush(out.s);
  EXPECT_EQ(writes.asked.size(), c.writes_before_flush.size() + (c.held ? 1 : 0));
}

constexpr std::size_t B = OUTBUFSIZE;

const std::vector<put_case> &put_cases() {
  static const std::vector<put_case> table = {
      {"small_piece_stays", {11}, {}, 11},
      {"piece_that_fills_the_buffer_stays", {B}, {}, B},
      {"nothing_at_all", {0}, {}, 0},
      // Pieces that fit, fill the buffer exactly, overflow it, and
      // are larger than it (written straight through).
      {"across_buffer_sizes", {1, B - 1, 1, B, 3, 2 * B + 5, 0, 7}, {B, 1, B, 3, 2 * B + 5}, 7},
      {"piece_larger_than_the_buffer_into_an_empty_one", {B + 1, 2}, {B + 1}, 2},
  };
  return table;
}

INSTANTIATE_TEST_SUITE_P(tables, out_put_buffers,
                         ::testing::ValuesIn(test_support::row_addresses(put_cases())),
                         test_support::row_name);

TEST_F(io, out_close_flushes_then_closes) {
  unique_fd fd = test_support::make_memfd("out");
  unique_fd keep(dup(fd.get())); // to read the file after the close
  ASSERT_TRUE(keep);
  owned_out out(fd.get());
  out_put(out.s, "Subject: a\n", 11);
  out_close(out.s);
  EXPECT_EQ(file_contents(keep.get()), "Subject: a\n");
  EXPECT_EQ(fcntl(fd.get(), F_GETFD), -1) << "the descriptor is still open";
  EXPECT_EQ(errno, EBADF);
  fd.release();
}

// A standard output that was never open and got nothing is no failure:
// "quorvenal </dev/null >&-" delivers nothing and says nothing.
TEST_F(io, out_close_of_a_descriptor_never_open_with_nothing_written) {
  owned_out out(never_open);
  ASSERT_EQ(fcntl(never_open, F_GETFD), -1);
  EXPECT_EXIT(
      {
        out_close(out.s);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Eq(""));
}

TEST_F(io, out_close_of_a_descriptor_never_open_with_bytes_held) {
  owned_out out(never_open);
  ASSERT_EQ(fcntl(never_open, F_GETFD), -1);
  out_put(out.s, "x", 1);
  EXPECT_EXIT(out_close(out.s), ::testing::ExitedWithCode(1),
              ::testing::Eq(failure_line("write()", EBADF)));
}

// --- Reads ---------------------------------------------------------------

struct read_case {
  const char *name;
  std::vector<step> script;
  fd_mode mode;
  std::size_t calls; // read calls until the end of the input
};

class read_input_delivers : public io, public ::testing::WithParamInterface<const read_case *> {};

TEST_P(read_input_delivers, every_byte_and_then_the_end) {
  const read_case &c = *GetParam();
  const std::string data = pattern(300);
  unique_fd in_fd(test_support::memfd_holding(data));
  test_support::set_nonblocking(in_fd.get(), c.mode == nonblocking);
  in_stream in{scripted_read, in_fd.get()};
  reads.reset(c.script);
  std::string got;
  char buf[128];
  ssize_t n;
  while ((n = read_input(in, buf, sizeof buf)) > 0)
    got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, data);
  EXPECT_EQ(reads.asked.size(), c.calls);
}

const std::vector<read_case> &read_cases() {
  // clang-format off
  static const std::vector<read_case> table = {
      // 300 bytes in reads of at most 128: 128, 128, 44, then the end.
      {"whole_reads", {}, blocking, 4},
      {"short_reads", {moves(1), moves(2), moves(3)}, blocking, 7},
      {"interrupted_before_data", {fails(EINTR), fails(EINTR)}, blocking, 6},
      {"would_block_on_a_non_blocking_descriptor", {fails(EAGAIN), moves(7), fails(EWOULDBLOCK)},
       nonblocking, 7},
      {"interrupted_while_waiting", {fails(EAGAIN), fails(EINTR), fails(EAGAIN)}, nonblocking, 7},
  };
  // clang-format on
  return table;
}

INSTANTIATE_TEST_SUITE_P(scripted, read_input_delivers,
                         ::testing::ValuesIn(test_support::row_addresses(read_cases())),
                         test_support::row_name);

enum class in_fd_kind {
  memfd,          // through the script
  directory,      // read(2) of "/"
  closed,         // read(2) of a descriptor closed before
  timeout_socket, // read(2) of a socket whose receive timeout runs out
};

struct read_failure {
  const char *name;
  in_fd_kind fd;
  std::vector<step> script;
  int err;
};

class read_input_fails : public io, public ::testing::WithParamInterface<const read_failure *> {};

// The failure comes back to the caller, which decides what the bytes it
// has read amount to before it reports it.
TEST_P(read_input_fails, returns_the_error) {
  const read_failure &c = *GetParam();
  unique_fd in_fd;
  read_fn op = ::read;
  std::optional<test_support::socket_ends> sockets;
  switch (c.fd) {
  case in_fd_kind::memfd:
    in_fd.reset(test_support::memfd_holding(pattern(300)));
    op = scripted_read;
    break;
  case in_fd_kind::directory:
    in_fd.reset(open("/", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in_fd);
    break;
  case in_fd_kind::closed:
    break;
  case in_fd_kind::timeout_socket: {
    sockets = test_support::make_socket_pair();
    timeval timeout{0, 1000}; // a property of the descriptor: EAGAIN, at once
    ASSERT_EQ(setsockopt(sockets->a.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
    break;
  }
  }
  int fd = sockets ? sockets->a.get() : in_fd ? in_fd.get() : never_open;
  in_stream in{op, fd};
  reads.reset(c.script);
  char buf[128];
  ssize_t n;
  errno = 0;
  while ((n = read_input(in, buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, c.err);
}

const std::vector<read_failure> &read_failures() {
  static const std::vector<read_failure> table = {
      {"input_output_error", in_fd_kind::memfd, {moves(5), fails(EIO)}, EIO},
      {"reset", in_fd_kind::memfd, {fails(EINTR), fails(ECONNRESET)}, ECONNRESET},
      {"would_block_on_a_blocking_descriptor", in_fd_kind::memfd, {fails(EAGAIN)}, EAGAIN},
      {"directory", in_fd_kind::directory, {}, EISDIR},
      {"closed_descriptor", in_fd_kind::closed, {}, EBADF},
      {"socket_receive_timeout", in_fd_kind::timeout_socket, {}, EAGAIN},
  };
  return table;
}

INSTANTIATE_TEST_SUITE_P(tables, read_input_fails,
                         ::testing::ValuesIn(test_support::row_addresses(read_failures())),
                         test_support::row_name);

// --- The filter over the reader and the writer ----------------------------

// filter_stream with scripted reads and writes: the header block in
// filter_chunk, the body in copy_rest's read/write loop (a scripted
// descriptor is never spliced). A row that ends in a failure gives what
// must have been written before the process ended: exactly the filter of
// the bytes read, a line's held first bytes judged as at end of input.
struct stream_case {
  const char *name;
  std::string message;
  std::vector<step> read_script;
  std::vector<step> write_script;
  fd_mode mode;
  std::string expected;
  const char *failed_call; // nullptr: the run completes
  int err;
};

class filter_stream_through : public io,
                              public ::testing::WithParamInterface<const stream_case *> {};

TEST_P(filter_stream_through, scripted_reads_and_writes) {
  const stream_case &c = *GetParam();
  unique_fd in_fd(test_support::memfd_holding(c.message));
  unique_fd out_fd = test_support::make_memfd("out");
  test_support::set_nonblocking(in_fd.get(), c.mode == nonblocking);
  test_support::set_nonblocking(out_fd.get(), c.mode == nonblocking);
  owned_out out(out_fd.get(), scripted_write);
  in_stream in{scripted_read, in_fd.get()};
  reads.reset(c.read_script);
  writes.reset(c.write_script);
  run_settings settings;
  settings.reply_to = true;
  settings.xloop_value = "list";
  char buf[64];
  if (!c.failed_call) {
    filter_state state(settings);
    filter_stream(state, in, buf, sizeof buf, out.s);
    out_flush(out.s);
  } else {
    EXPECT_EXIT(
        {
          filter_state state(settings);
          filter_stream(state, in, buf, sizeof buf, out.s);
          std::exit(0); // not reached
        },
        ::testing::ExitedWithCode(1), ::testing::Eq(failure_line(c.failed_call, c.err)));
  }
  EXPECT_EQ(test_support::escaped(file_contents(out_fd.get())), test_support::escaped(c.expected));
}

const std::string message = "Received: from a\n\tby b\nSubject: s\nReply-To: r\n\n" +
                            std::string(200, 'b') + "\nReceived: in the body\n";
const std::string filtered = "Subject: s\nX-Loop: list\nPrecedence: bulk\n\n" +
                             std::string(200, 'b') + "\nReceived: in the body\n";
// Where the body begins in message and in filtered.
const std::size_t body_in = message.find("\n\n") + 2;
const std::size_t body_out = filtered.find("\n\n") + 2;

const std::vector<stream_case> &stream_cases() {
  // clang-format off
  static const std::vector<stream_case> table = {
      {"reads_of_every_size", message,
       {moves(1), moves(1), moves(17), moves(18), moves(19), moves(1), moves(64)}, {},
       blocking, filtered, nullptr, 0},
      {"short_writes_and_interruptions", message, {fails(EINTR), moves(3)},
       {moves(1), fails(EINTR), moves(5), moves(2), fails(EINTR), moves(1)},
       blocking, filtered, nullptr, 0},
      {"would_block_in_the_header_block_and_the_body", message,
       {fails(EAGAIN), moves(10), fails(EAGAIN), moves(64), fails(EAGAIN), moves(1), fails(EAGAIN)},
       {fails(EAGAIN), moves(7), fails(EAGAIN)},
       nonblocking, filtered, nullptr, 0},
      {"read_error_in_a_short_first_line", "Subject: hello\n\nbody\n", {moves(4), fails(EIO)}, {},
       blocking, "Subj", "read()", EIO},
      {"read_error_after_a_short_kept_line", "Subject: a\nTo: b\nSender: c\n\nbody\n",
       {moves(16), fails(EIO)}, {},
       blocking, "Subject: a\nTo: b", "read()", EIO},
      {"read_error_in_a_short_removed_line", "Subject: a\nSender: b\nTo: c\n\nbody\n",
       {moves(11), moves(9), fails(EIO)}, {},
       blocking, "Subject: a\n", "read()", EIO},
      {"read_error_in_a_removed_headers_continuation", "Received: x\n\tby y\nSubject: s\n\n",
       {moves(15), fails(EIO)}, {},
       blocking, "", "read()", EIO},
      {"read_error_in_the_body", message,
       {moves(static_cast<ssize_t>(body_in) + 5), moves(30), fails(EIO)}, {},
       blocking, filtered.substr(0, body_out + 5 + 30), "read()", EIO},
      {"zero_byte_write_in_the_header_block", message, {moves(30)}, {returns_zero()},
       blocking, "", "write()", ENOSPC},
      {"zero_byte_write_in_the_body", message,
       {}, {moves(20), moves(static_cast<ssize_t>(body_out) - 20), moves(10), returns_zero()},
       blocking, filtered.substr(0, body_out + 10), "write()", ENOSPC},
  };
  // clang-format on
  return table;
}

INSTANTIATE_TEST_SUITE_P(scripted, filter_stream_through,
                         ::testing::ValuesIn(test_support::row_addresses(stream_cases())),
                         test_support::row_name);

// --- Real descriptors, in a fixed order -----------------------------------

std::atomic<int> signals_caught{0};
void count_signal(int) {
  signals_caught.fetch_add(1);
}

// SIGUSR1 interrupts this thread's system calls without restarting them,
// as a signal with a handler that a parent arranged would.
struct interrupting_signal {
  struct sigaction old {};
  interrupting_signal() {
    signals_caught = 0;
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the call fails with EINTR or returns short
    sigaction(SIGUSR1, &sa, &old);
  }
  ~interrupting_signal() {
    sigaction(SIGUSR1, &old, nullptr);
  }
};

pid_t this_thread_id() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

bool sleeps_in(pid_t tid, std::vector<long> calls) {
  return test_support::sleeps_in(getpid(), tid, calls);
}

// A blocking write to a full pipe is interrupted twice: once before it has
// moved a byte (EINTR) and once after (a short count). Then the reader
// takes everything.
TEST(full_write_real, continues_after_a_signal_before_and_during_a_write) {
  test_support::pipe_ends p = test_support::make_pipe();
  test_support::set_nonblocking(p.write.get(), true);
  const std::size_t filler = test_support::fill_pipe(p.write.get());
  test_support::set_nonblocking(p.write.get(), false);
  const std::string data = pattern(1 << 20);
  interrupting_signal sig;
  const pid_t writer = this_thread_id();
  pthread_t writer_thread = pthread_self();
  std::string received;
  std::thread reader([&] {
    auto blocked_in_write = [&] { return sleeps_in(writer, {SYS_write}); };
    test_support::wait_until(blocked_in_write, "the writer blocks on the full pipe");
    pthread_kill(writer_thread, SIGUSR1); // nothing written yet: EINTR
    test_support::wait_until([&] { return signals_caught == 1 && blocked_in_write(); },
                             "the writer blocks again");
    received = test_support::read_exactly(p.read.get(), 4096);
    // The blocked write takes the room made and waits for more.
    test_support::wait_until(
        [&] {
          return test_support::unread_bytes(p.read.get()) == static_cast<int>(filler) &&
                 blocked_in_write();
        },
        "the writer fills the pipe again");
    pthread_kill(writer_thread, SIGUSR1); // part written: a short count
    received += test_support::read_all(p.read.get());
  });
  owned_out out(p.write.get());
  full_write(out.s, data.data(), data.size());
  p.write.reset();
  reader.join();
  EXPECT_EQ(signals_caught.load(), 2);
  ASSERT_EQ(received.size(), filler + data.size());
  EXPECT_EQ(received.substr(0, filler), std::string(filler, 'F'));
  EXPECT_TRUE(received.substr(filler) == data) << "bytes lost, repeated or reordered";
}

// A non-blocking pipe, full when the write begins: each write(2) moves
// only what fits, and between them the writer waits in poll(2).
TEST(full_write_real, waits_on_a_full_non_blocking_pipe) {
  test_support::pipe_ends p = test_support::make_pipe();
  test_support::set_nonblocking(p.write.get(), true);
  const std::size_t filler = test_support::fill_pipe(p.write.get());
  const std::string data = pattern(1 << 20);
  const pid_t writer = this_thread_id();
  std::string received;
  std::thread reader([&] {
    test_support::wait_until([&] { return sleeps_in(writer, test_support::poll_calls()); },
                             "the writer waits in poll");
    received = test_support::read_all(p.read.get());
  });
  owned_out out(p.write.get());
  full_write(out.s, data.data(), data.size());
  p.write.reset();
  reader.join();
  ASSERT_EQ(received.size(), filler + data.size());
  EXPECT_TRUE(received.substr(filler) == data) << "bytes lost, repeated or reordered";
}

// A read interrupted before its data comes, then a read of an empty
// non-blocking pipe: the reader retries the first and waits out the second.
TEST(read_input_real, retries_a_signal_and_waits_on_an_empty_non_blocking_pipe) {
  test_support::pipe_ends p = test_support::make_pipe();
  interrupting_signal sig;
  const pid_t reader = this_thread_id();
  pthread_t reader_thread = pthread_self();
  std::thread writer([&] {
    test_support::wait_until([&] { return sleeps_in(reader, {SYS_read}); },
                             "the reader blocks on the empty pipe");
    pthread_kill(reader_thread, SIGUSR1);
    test_support::wait_until([&] { return signals_caught == 1 && sleeps_in(reader, {SYS_read}); },
                             "the reader reads again");
    ASSERT_EQ(write(p.write.get(), "late data\n", 10), 10);
    // Now non-blocking: the next read finds nothing and must wait.
    test_support::wait_until(
        [&] {
          return test_support::unread_bytes(p.read.get()) == 0 &&
                 sleeps_in(reader, test_support::poll_calls());
        },
        "the reader waits in poll");
    ASSERT_EQ(write(p.write.get(), "later\n", 6), 6);
    p.write.reset();
  });
  in_stream in{::read, p.read.get()};
  char buf[64];
  ssize_t first = read_input(in, buf, sizeof buf);
  std::string got(buf, first > 0 ? static_cast<std::size_t>(first) : 0);
  test_support::set_nonblocking(p.read.get(), true);
  for (ssize_t n; (n = read_input(in, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  writer.join();
  EXPECT_EQ(signals_caught.load(), 1);
  EXPECT_EQ(first, 10);
  EXPECT_EQ(got, "late data\nlater\n");
}

} // namespace
