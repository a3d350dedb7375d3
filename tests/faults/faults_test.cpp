// The built binary against the faults it meets as a stage of a mail
// pipe, beyond the plain failure cases of tests/quorvenal_test.cpp: a next
// stage that goes away in mid-message or reads slowly, large messages on
// every kind of descriptor, a connection reset while the message is read.
// Each fault ends with the expected status and one line on standard error,
// and what was written before it is the start of the right output: nothing
// is lost or changed before the fault.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model.hpp"
#include "run_binary.hpp"

using test_support::input_kind;
using test_support::output_kind;
using test_support::run_options;
using test_support::run_quorvenal;
using test_support::run_result;

namespace {

// A message whose header block alone is larger than a pipe: kept and
// removed headers, a kept header of 1 MiB, then a body of body_mib MiB.
std::string big_message(std::size_t body_mib) {
  std::string m;
  for (int i = 0; i < 2000; ++i) {
    m += "X-Filler-" + std::to_string(i) + ": " + std::string(400, 'f') + "\n";
    m += "Received: from host" + std::to_string(i) + "\n\tby relay\n";
  }
  m += "X-Long: " + std::string(1 << 20, 'l') + "\n";
  m += "Subject: big\n\n";
  std::string line = "Received: a body line that looks like a header, 0123456789\n";
  while (m.size() < (body_mib << 20) + (2u << 20))
    m += line;
  return m;
}

std::string expected_output(const std::string &message) {
  return model::filter(message, {}).output;
}

std::string name() {
  return test_support::quorvenal_path();
}

using test_support::file_contents;
using test_support::memfd_holding;

using test_support::start_quorvenal;
using test_support::started_run;
using test_support::wait_for;

// Reads up to n bytes, fewer only at the end of the output.
std::string read_exactly(int fd, std::size_t n) {
  std::string s(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, s.data() + got, n - got);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    got += static_cast<std::size_t>(r);
  }
  s.resize(got);
  return s;
}

// The system call a process waits in, from /proc/<pid>/syscall; -1 when
// it is running or gone.
long current_syscall(const std::string &syscall_file) {
  int fd = open(syscall_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  char what[32] = {};
  ssize_t n = read(fd, what, sizeof what - 1);
  close(fd);
  if (n <= 0 || what[0] < '0' || what[0] > '9')
    return -1;
  return std::strtol(what, nullptr, 10);
}

bool same_prefix(const std::string &got, const std::string &expected) {
  return got.size() <= expected.size() && expected.compare(0, got.size(), got) == 0;
}

} // namespace

// The next stage reads part of the message and exits, in the header block
// (plain writes) or in the body (spliced). With SIGPIPE at its default the
// filter dies of it quietly, as every stage of a shell pipe does; with
// SIGPIPE ignored the broken pipe is a write failure.
TEST(faults, next_stage_exits_early) {
  const std::string message = big_message(8);
  const std::string expected = expected_output(message);
  struct row {
    const char *where;
    std::size_t read_before_exit;
    bool ignore_sigpipe;
  };
  const row rows[] = {
      {"in the header block", 256 << 10, false},
      {"in the header block", 256 << 10, true},
      {"in the body", 5 << 20, false},
      {"in the body", 5 << 20, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.where) + (r.ignore_sigpipe ? ", SIGPIPE ignored" : ""));
    int in_fd = memfd_holding(message);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    started_run s = start_quorvenal(in_fd, p[1], r.ignore_sigpipe);
    close(p[1]);
    close(in_fd);
    std::string got = read_exactly(p[0], r.read_before_exit);
    close(p[0]);
    run_result e = wait_for(s);
    EXPECT_EQ(got.size(), r.read_before_exit);
    EXPECT_TRUE(same_prefix(got, expected)) << "what the next stage read is not the output's start";
    if (r.ignore_sigpipe) {
      EXPECT_TRUE(e.exited);
      EXPECT_EQ(e.status, 1);
      EXPECT_EQ(e.err, name() + ": write() failed: " + std::strerror(EPIPE) + "\n");
    } else {
      EXPECT_FALSE(e.exited);
      EXPECT_EQ(e.signal, SIGPIPE);
      EXPECT_EQ(e.err, "");
    }
  }
}

// A slow next stage keeps the pipe full, and the filter is stopped and
// continued again and again (as job control or a loaded machine does)
// while it waits in write(2): each such stop ends that write early with
// part of its bytes written, and the rest must follow in order.
TEST(faults, slow_reader_on_a_full_pipe) {
  const std::string message = big_message(4);
  const std::string expected = expected_output(message);
  int in_fd = memfd_holding(message);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  started_run s = start_quorvenal(in_fd, p[1], false);
  close(p[1]);
  close(in_fd);

  const std::string syscall_file = "/proc/" + std::to_string(s.pid) + "/syscall";
  int stops_in_write = 0;
  std::string got;
  char buf[4096];
  for (int reads = 0;; ++reads) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got.append(buf, static_cast<std::size_t>(n));
    if (reads % 8 != 0)
      continue;
    // The writer has been woken by the read above and fills the pipe
    // again; once it waits in a system call, stop it there if that is
    // write(2). (The body goes by splice(2), which ends early anyway.)
    long call = -1;
    for (int i = 0; i < 200 && call != SYS_write && call != SYS_splice; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      call = current_syscall(syscall_file);
    }
    if (call != SYS_write)
      continue;
    kill(s.pid, SIGSTOP);
    int w;
    waitpid(s.pid, &w, WUNTRACED);
    kill(s.pid, SIGCONT);
    ++stops_in_write;
  }
  close(p[0]);
  run_result e = wait_for(s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the output differs from the model's";
  // Not a timing assertion: without such stops this test shows nothing.
  EXPECT_GE(stops_in_write, 20) << "the filter was seldom caught waiting in write(2)";
}

// A message larger than a pipe, with a kept header of 1 MiB and a body of
// 3 MiB, from each kind of standard input that carries one: the body moves
// by splice(2) or by read/write, and comes out whole either way.
TEST(faults, large_message_through_every_kind_of_descriptor) {
  const std::string message = big_message(3);
  const std::string expected = expected_output(message);
  for (input_kind in : {input_kind::file, input_kind::pipe, input_kind::socket}) {
    for (output_kind out : {output_kind::pipe, output_kind::file}) {
      SCOPED_TRACE("stdin kind " + std::to_string(int(in)) + ", stdout kind " +
                   std::to_string(int(out)));
      run_options o;
      o.in = in;
      o.input = message;
      o.out = out;
      auto res = run_quorvenal(o);
      EXPECT_TRUE(res.exited);
      EXPECT_EQ(res.status, 0);
      EXPECT_EQ(res.err, "");
      EXPECT_EQ(res.out.size(), expected.size());
      EXPECT_TRUE(res.out == expected) << "the output differs from the model's";
    }
  }
}

// Standard input a TCP connection that the sending side resets after part
// of the message: what arrived is filtered and written out, then the run
// fails. The reset may come while the header block is read or while the
// body is moved; a reset must never pass for the end of the message.
TEST(faults, connection_reset_while_reading) {
  const std::string headers = "Received: from a\n\tby b\nSubject: reset\nX-Part: 1\n";
  const std::string with_body = headers + "\n" + std::string(300000, 'b') + "\nReceived: body\n";
  for (const std::string &sent : {headers, with_body}) {
    SCOPED_TRACE(sent.size() == headers.size() ? "in the header block" : "in the body");
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    int sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    int receiver = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(receiver, 0);
    close(listener);

    int out_fd = memfd_create("stdout", MFD_CLOEXEC);
    ASSERT_GE(out_fd, 0);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // The body is spliced when standard output is a pipe: copy it on.
    started_run s = start_quorvenal(receiver, p[1], false);
    close(p[1]);
    std::thread drain([&] {
      char buf[65536];
      ssize_t n;
      while ((n = read(p[0], buf, sizeof buf)) > 0)
        (void)!write(out_fd, buf, static_cast<std::size_t>(n));
    });
    std::size_t done = 0;
    while (done < sent.size()) {
      ssize_t n = write(sender, sent.data() + done, sent.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
    // Once the filter has read everything sent (nothing waits to be sent
    // or to be read), reset the connection.
    int unsent = 1, unread = 1;
    for (int i = 0; i < 2000 && (unsent > 0 || unread > 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(ioctl(sender, TIOCOUTQ, &unsent), 0);
      ASSERT_EQ(ioctl(receiver, FIONREAD, &unread), 0);
    }
    close(receiver);
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(sender, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    close(sender);
    run_result e = wait_for(s);
    drain.join();
    close(p[0]);
    std::string got = file_contents(out_fd);
    close(out_fd);
    std::string expected = expected_output(sent);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, name() + ": read() failed: " + std::strerror(ECONNRESET) + "\n");
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "what arrived before the reset was not written out whole";
  }
}
