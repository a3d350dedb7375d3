// The writer and the reader on real descriptors: writes that the kernel
// cuts short or interrupts, reads interrupted before their data comes,
// and the failures that must end the process with one line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "header_filter.hpp"
#include "io.hpp"
#include "run_binary.hpp"

namespace {

std::atomic<int> alarms{0};
void count_alarm(int) {
  alarms.fetch_add(1, std::memory_order_relaxed);
}

// SIGALRM interrupts system calls of this thread without restarting them,
// as a signal a parent arranged would; other threads started while it
// lives have SIGALRM blocked, so the alarm always lands here.
struct interrupting_alarm {
  struct sigaction old_action {};
  sigset_t old_mask{};

  interrupting_alarm() {
    alarms = 0;
    struct sigaction sa {};
    sa.sa_handler = count_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the call fails with EINTR or returns short
    sigaction(SIGALRM, &sa, &old_action);
    sigset_t alrm;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alrm, &old_mask);
  }
  // Called once the helper threads exist: only this thread takes the alarm.
  void arm(long first_us, long interval_us) {
    sigset_t alrm;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr);
    itimerval t{{0, interval_us}, {0, first_us}};
    setitimer(ITIMER_REAL, &t, nullptr);
  }
  ~interrupting_alarm() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGALRM, &old_action, nullptr);
  }
};

struct pipe_fds {
  int r = -1, w = -1;
  pipe_fds() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe2");
    r = p[0];
    w = p[1];
  }
  ~pipe_fds() {
    if (r >= 0)
      close(r);
    if (w >= 0)
      close(w);
  }
};

using test_support::file_contents;

// A writer of the program's kind onto fd, with a buffer of its own.
struct owned_out {
  char buf[OUTBUFSIZE];
  out_stream s{::write, -1, buf, OUTBUFSIZE, 0, "write()"};
};
std::unique_ptr<owned_out> make_out(int fd) {
  auto o = std::make_unique<owned_out>();
  o->s.fd = fd;
  return o;
}

void flush_produced(void *out) {
  out_flush(*static_cast<out_stream *>(out));
}
// A reader of fd that writes out what was produced before a failure ends the process.
in_stream reader_of(int fd, out_stream &produced) {
  return in_stream{::read, fd, flush_produced, &produced};
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string failure_line(const char *what, int err) {
  return std::string(invocation_name) + ": " + what + " failed: " + std::strerror(err) + "\n";
}

TEST(full_write, continues_writes_cut_short_by_a_slow_reader_and_signals) {
  const std::string data = pattern(1 << 20);
  pipe_fds p;
  // A small pipe: every write of more than a page blocks and is cut.
  ASSERT_GE(fcntl(p.w, F_SETPIPE_SZ, 4096), 4096);
  interrupting_alarm alarm;
  std::string received;
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = read(p.r, buf, sizeof buf)) > 0) {
      received.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  alarm.arm(500, 500);
  full_write(make_out(p.w)->s, data.data(), data.size());
  close(p.w);
  p.w = -1;
  reader.join();
  EXPECT_GT(alarms.load(), 0) << "no signal arrived while the write was blocked";
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data) << "bytes lost, repeated or reordered";
}

TEST(read_input, retries_a_read_interrupted_before_its_data) {
  pipe_fds p;
  interrupting_alarm alarm;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(write(p.w, "late data\n", 10), 10);
    close(p.w);
    p.w = -1;
  });
  alarm.arm(20000, 0); // once, long before the data
  auto owned = make_out(-1);
  out_stream *out = &owned->s;
  char buf[64];
  in_stream in = reader_of(p.r, *out);
  std::size_t n = read_input(in, buf, sizeof buf);
  int alarms_during_read = alarms.load();
  writer.join();
  EXPECT_EQ(alarms_during_read, 1);
  ASSERT_EQ(n, 10u);
  EXPECT_EQ(std::string(buf, n), "late data\n");
  EXPECT_EQ(read_input(in, buf, sizeof buf), 0u) << "end of input after the writer closed";
}

TEST(out_put, keeps_order_across_buffer_sizes_and_writes_nothing_before_a_flush) {
  int fd = memfd_create("out", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto owned = make_out(fd);
  out_stream *out = &owned->s;
  const std::string data = pattern(5 * OUTBUFSIZE);
  // Pieces that fit, that fill the buffer exactly, that overflow it, and
  // that are larger than it (written straight through).
  const std::size_t sizes[] = {1, OUTBUFSIZE - 1, 1, OUTBUFSIZE, 3, 2 * OUTBUFSIZE + 5, 0, 7};
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    out_put(*out, data.data() + at, n);
    at += n;
  }
  std::string before_flush = file_contents(fd);
  EXPECT_EQ(before_flush, data.substr(0, at - 7)) << "the last 7 bytes wait in the buffer";
  out_flush(*out);
  EXPECT_TRUE(file_contents(fd) == data.substr(0, at));
  close(fd);
}

TEST(out_put, small_pieces_stay_in_the_buffer) {
  int fd = memfd_create("out", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto owned = make_out(fd);
  out_stream *out = &owned->s;
  out_put(*out, "Subject: a\n", 11);
  EXPECT_EQ(file_contents(fd), "");
  out_flush(*out);
  EXPECT_EQ(file_contents(fd), "Subject: a\n");
  out_flush(*out); // an empty flush writes nothing and does not fail
  EXPECT_EQ(file_contents(fd), "Subject: a\n");
  close(fd);
}

// Failures end the process: status 1 and exactly one line on standard error.
class io_death : public ::testing::Test {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast"); // the child shares our memfds
    invocation_name = "./bin/quorvenal-io";
  }
  void TearDown() override {
    invocation_name = "quorvenal";
  }
};

TEST_F(io_death, write_to_dev_full) {
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EXIT(full_write(make_out(fd)->s, "x", 1), ::testing::ExitedWithCode(1),
              ::testing::Eq(failure_line("write()", ENOSPC)));
  auto owned = make_out(fd);
  out_stream *out = &owned->s;
  out_put(*out, "Subject: a\n", 11);
  EXPECT_EXIT(out_flush(*out), ::testing::ExitedWithCode(1),
              ::testing::Eq(failure_line("write()", ENOSPC)));
  close(fd);
}

TEST_F(io_death, write_to_a_closed_descriptor) {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EXIT(full_write(make_out(fd)->s, "x", 1), ::testing::ExitedWithCode(1),
              ::testing::Eq(failure_line("write()", EBADF)));
}

TEST_F(io_death, write_to_a_pipe_without_reader_while_sigpipe_is_ignored) {
  pipe_fds p;
  close(p.r);
  p.r = -1;
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_IGN);
        full_write(make_out(p.w)->s, "x", 1);
      },
      ::testing::ExitedWithCode(1), ::testing::Eq(failure_line("write()", EPIPE)));
}

TEST_F(io_death, read_of_a_directory) {
  int fd = open("/", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto owned = make_out(-1);
  out_stream *out = &owned->s;
  char buf[16];
  in_stream in = reader_of(fd, *out);
  EXPECT_EXIT(read_input(in, buf, sizeof buf), ::testing::ExitedWithCode(1),
              ::testing::Eq(failure_line("read()", EISDIR)));
  close(fd);
}

TEST_F(io_death, read_of_a_closed_descriptor) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  close(fd);
  auto owned = make_out(-1);
  out_stream *out = &owned->s;
  char buf[16];
  in_stream in = reader_of(fd, *out);
  EXPECT_EXIT(read_input(in, buf, sizeof buf), ::testing::ExitedWithCode(1),
              ::testing::Eq(failure_line("read()", EBADF)));
}

TEST_F(io_death, read_error_flushes_what_was_produced_first) {
  int out_fd = memfd_create("out", MFD_CLOEXEC);
  ASSERT_GE(out_fd, 0);
  auto owned = make_out(out_fd);
  out_stream *out = &owned->s;
  out_put(*out, "Subject: a\n", 11);
  int dir = open("/", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  char buf[16];
  in_stream in = reader_of(dir, *out);
  EXPECT_EXIT(read_input(in, buf, sizeof buf), ::testing::ExitedWithCode(1),
              ::testing::Eq(failure_line("read()", EISDIR)));
  EXPECT_EQ(file_contents(out_fd), "Subject: a\n");
  close(dir);
  close(out_fd);
}

// The filter met by a read failure after part of a message: the lines it
// has already filtered reach the output before the process ends. A socket
// with a receive timeout fails its next read with EAGAIN, a real error.
TEST_F(io_death, filter_stream_flushes_filtered_lines_before_a_read_error) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  timeval timeout{0, 50000};
  ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  const char partial[] = "Subject: a\nReceived: x\n\tby y\nTo: b\n";
  ASSERT_EQ(write(sv[1], partial, sizeof partial - 1), static_cast<ssize_t>(sizeof partial - 1));
  int out_fd = memfd_create("out", MFD_CLOEXEC);
  ASSERT_GE(out_fd, 0);
  EXPECT_EXIT(
      {
        auto owned = make_out(out_fd);
        run_settings settings;
        char buf[INBUFSIZE];
        in_stream in = reader_of(sv[0], owned->s);
        filter_stream(settings, in, buf, sizeof buf, owned->s);
        std::exit(0); // not reached: the read must fail
      },
      ::testing::ExitedWithCode(1), ::testing::Eq(failure_line("read()", EAGAIN)));
  EXPECT_EQ(file_contents(out_fd), "Subject: a\nTo: b\n");
  close(sv[0]);
  close(sv[1]);
  close(out_fd);
}

} // namespace
