// The built binary against the faults it meets as a stage of a mail pipe.
// One table: each row sets up standard input and output (a file, a file
// on disk, a pipe, a socket, a TCP connection, a file on a misbehaving
// FUSE file system, a non-blocking pipe, a next stage that goes away) and
// a fault, and states the exact standard output (the model's filter of
// the message, its first n bytes, or literal bytes), the line on standard
// error and the exit status. Nothing here waits on a timer: where a row
// must act while the filter runs, it waits until /proc shows the filter
// blocked in the system call the row is about.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "expect_run.hpp"
#include "fuse_fs.hpp"
#include "model.hpp"
#include "run_binary.hpp"

using test_support::reason;
using test_support::run_options;
using test_support::run_result;
using test_support::unique_fd;

namespace {

using test_support::PrintTo;

constexpr std::size_t all = std::string::npos;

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

// A list posting with a body of about 480 KiB: more than one read of the
// input buffer, less than a large pipe holds.
std::string medium_message() {
  std::string m = "Return-Path: <poster@example.org>\nReceived: from a\n\tby b\n"
                  "X-Loop: old\nReply-To: r\nSubject: medium\n\n";
  char line[64];
  for (int i = 0; i < 22000; ++i) {
    std::snprintf(line, sizeof line, "Received: body line %07d\n", i);
    m += line;
  }
  return m;
}

const std::string big = big_message(3);
const std::string medium = medium_message();
const std::string small = "Received: from a\n\tby b\nX-Loop: old\nReply-To: r\nSubject: s\n\n"
                          "Received: in the body\n";
const std::string headers_only = "Received: from a\n\tby b\nSubject: reset\nX-Part: 1\n";
const std::string with_body =
    headers_only + "\n" + std::string(300000, 'b') + "\nReceived: in the body\n";
const std::string empty;
// Short messages for a read error early in the header block.
const std::string short_first_line = "Subject: hello\n\nbody\n";
const std::string short_kept_line = "Subject: a\nTo: b\nSender: c\n\nbody\n";
const std::string short_removed_line = "Subject: a\nSender: b\nTo: c\n\nbody\n";
const std::string medium_read = medium.substr(0, 200000);

// Where the body begins in a message, and in its filter.
std::size_t body_start(const std::string &m) {
  return m.find("\n\n") + 2;
}

const std::vector<std::string> list_args = {"-r", "-x", "list"};

std::string filtered(const std::string &message, const std::vector<std::string> &args) {
  model::options opt;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-r")
      opt.reply_to = true;
    if (args[i] == "-x" && i + 1 < args.size())
      opt.xloop = args[++i];
  }
  return model::filter(message, opt).output;
}

enum class in_kind {
  file,       // a memory file (memfd)
  disk_file,  // a regular file in a temporary directory
  pipe,       // fed by the test
  socket,     // one end of a socket pair, fed by the test
  tcp,        // an accepted TCP connection, fed by the test and then reset
  fuse_size0, // a file on the FUSE fixture that reports size 0
};

enum class out_kind {
  pipe,                 // read by the test as the output comes
  pipe_read_after_exit, // a pipe of 1 MiB, read only after the filter has ended
  reader_exits,         // the next stage reads read_before_exit bytes and exits
  file,                 // a memory file
  append_file,          // a file on disk holding earlier mail, opened O_APPEND (an mbox)
  fuse_file,            // fuse_name on the FUSE fixture
  closed,               // descriptor 1 closed
};

enum class out_pace {
  steady,        // read as it comes
  full_at_start, // non-blocking, full when the filter starts; read once it waits in poll(2)
  small_unread,  // non-blocking, 4 KiB, read only once the filter waits in poll(2)
};

enum class after_exit { nothing, rewrite_input, truncate_input };

struct fault_row {
  std::string name;
  const std::string *message;
  in_kind in;
  out_kind out;
  // The fault.
  bool in_nonblocking = false;
  std::size_t hold_at = all; // the test gives this many bytes, then waits until they are read
  out_pace pace = out_pace::steady;
  std::size_t read_before_exit = 0;
  const char *fuse_name = nullptr;
  after_exit after = after_exit::nothing;
  std::size_t fail_read_after = all; // FAIL_READ_AFTER of the preload library
  bool ignore_sigpipe = false;
  std::vector<std::string> args = list_args;
  // What must come of it.
  std::size_t out_first = all;            // stdout: the first bytes of the filter
  std::optional<std::string> out_literal; // or these bytes
  bool out_help = false;                  // or the help screen
  int status = 0;
  int signal = 0;
  std::string err; // after "<name>: "; empty for none
};

// The help screen's bytes, from a plain run.
std::string help_screen() {
  run_options o;
  o.args = {"-h"};
  return test_support::run_quorvenal(o).out;
}

std::string read_file(const std::string &path) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    throw std::system_error(errno, std::generic_category(), path);
  return test_support::read_all(fd.get());
}

std::string write_file(const std::string &path, const std::string &bytes, int flags) {
  unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | flags, 0600));
  if (!fd || !test_support::write_all(fd.get(), bytes))
    throw std::system_error(errno, std::generic_category(), path);
  return path;
}

// An accepted TCP connection on the loopback: {the filter's end, the sender's}.
test_support::socket_ends tcp_connection() {
  unique_fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener || bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    throw std::system_error(errno, std::generic_category(), "listen");
  unique_fd sender(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sender || connect(sender.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::generic_category(), "connect");
  unique_fd receiver(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!receiver)
    throw std::system_error(errno, std::generic_category(), "accept");
  return {std::move(receiver), std::move(sender)};
}

int unsent_bytes(int fd) {
  int n = 0;
  if (ioctl(fd, TIOCOUTQ, &n) != 0)
    throw std::system_error(errno, std::generic_category(), "TIOCOUTQ");
  return n;
}

bool needs_fuse(const fault_row &r) {
  return r.in == in_kind::fuse_size0 || r.out == out_kind::fuse_file;
}

class faults : public ::testing::TestWithParam<const fault_row *> {};

TEST_P(faults, exact_output_message_and_status) {
  const fault_row &row = *GetParam();
  if (row.fail_read_after != all)
    SKIP_WITHOUT_PRELOAD();
  std::optional<test_support::fuse_mount> fs;
  if (needs_fuse(row)) {
    fs.emplace();
    SKIP_WITHOUT_FUSE(*fs);
  }
  std::signal(SIGPIPE, SIG_IGN); // a feeder whose reader is gone must not die
  const std::string &message = *row.message;
  test_support::temp_dir dir;

  // Standard input: the child's descriptor, and the test's end of it.
  unique_fd child_in, source;
  bool tcp = false;
  switch (row.in) {
  case in_kind::file:
    child_in.reset(test_support::memfd_holding(message));
    break;
  case in_kind::disk_file:
    write_file(dir.path() + "/posting.eml", message, 0);
    child_in.reset(open((dir.path() + "/posting.eml").c_str(), O_RDWR | O_CLOEXEC));
    break;
  case in_kind::fuse_size0: {
    std::string path = write_file(fs->path("size0-posting"), message, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 0) << "the fixture must report size 0";
    child_in.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    break;
  }
  case in_kind::pipe: {
    test_support::pipe_ends p = test_support::make_pipe();
    child_in = std::move(p.read);
    source = std::move(p.write);
    break;
  }
  case in_kind::socket: {
    test_support::socket_ends s = test_support::make_socket_pair();
    child_in = std::move(s.a);
    source = std::move(s.b);
    break;
  }
  case in_kind::tcp: {
    test_support::socket_ends s = tcp_connection();
    child_in = std::move(s.a);
    source = std::move(s.b);
    tcp = true;
    break;
  }
  }
  ASSERT_TRUE(child_in);
  // The test's own copy of an input file, to change it after the run.
  unique_fd input_file(row.in == in_kind::file || row.in == in_kind::disk_file
                           ? fcntl(child_in.get(), F_DUPFD_CLOEXEC, 3)
                           : -1);
  if (row.in_nonblocking)
    test_support::set_nonblocking(child_in.get(), true);

  // Standard output: the child's descriptor, and the test's end of it.
  unique_fd child_out, sink;
  std::string out_path;
  std::string earlier_mail;
  std::size_t filler = 0;
  switch (row.out) {
  case out_kind::pipe:
  case out_kind::pipe_read_after_exit:
  case out_kind::reader_exits: {
    test_support::pipe_ends p = test_support::make_pipe();
    child_out = std::move(p.write);
    sink = std::move(p.read);
    if (row.out == out_kind::pipe_read_after_exit) {
      ASSERT_GE(fcntl(child_out.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
    }
    if (row.out == out_kind::reader_exits && row.read_before_exit == 0)
      sink.reset(); // gone before the filter starts
    break;
  }
  case out_kind::file:
    child_out = test_support::make_memfd("stdout");
    break;
  case out_kind::append_file:
    earlier_mail = "From earlier@example.org Mon Dec 21 10:00:00 2026\nSubject: e\n\nearlier\n\n";
    out_path = write_file(dir.path() + "/mbox", earlier_mail, 0);
    child_out.reset(open(out_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    break;
  case out_kind::fuse_file:
    out_path = fs->path(row.fuse_name);
    child_out.reset(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(child_out) << out_path;
    break;
  case out_kind::closed:
    break;
  }
  if (row.pace != out_pace::steady) {
    test_support::set_nonblocking(child_out.get(), true);
    if (row.pace == out_pace::full_at_start) {
      filler = test_support::fill_pipe(child_out.get());
    } else {
      ASSERT_EQ(fcntl(child_out.get(), F_SETPIPE_SZ, 4096), 4096);
    }
  }

  run_options o;
  o.args = row.args;
  o.ignore_sigpipe = row.ignore_sigpipe;
  if (row.fail_read_after != all)
    o.env = test_support::fail_read_env(row.fail_read_after);
  test_support::started_run run =
      test_support::start_quorvenal(child_in.get(), child_out ? child_out.get() : -1, o);
  const pid_t pid = run.pid;
  bool keep_out = row.out == out_kind::file || row.out == out_kind::append_file;
  if (!keep_out)
    child_out.reset();

  // The input, given up to hold_at and the rest once the filter has read
  // all of it and waits for more; a TCP connection is reset there instead.
  // Only the filter holds its end, so that writes to a filter that has
  // gone fail; the test's probe of what is unread goes before the rest.
  unique_fd probe(source && row.hold_at != all ? fcntl(child_in.get(), F_DUPFD_CLOEXEC, 3) : -1);
  child_in.reset();
  std::thread input;
  if (source) {
    input = std::thread([&] {
      const std::size_t first = std::min(row.hold_at, message.size());
      if (!test_support::write_all(source.get(), message.substr(0, first)) || !probe) {
        source.reset();
        return;
      }
      // Waiting in poll(2) is the point of a non-blocking input; a blocking
      // one waits in read(2) or splice(2).
      std::vector<long> waits = test_support::poll_calls();
      if (!row.in_nonblocking)
        waits.insert(waits.end(), {SYS_read, SYS_splice});
      test_support::wait_until(
          [&] {
            return test_support::process_ended(pid) ||
                   ((!tcp || unsent_bytes(source.get()) == 0) &&
                    test_support::unread_bytes(probe.get()) == 0 &&
                    test_support::sleeps_in(pid, pid, waits));
          },
          "the filter has read what was given and waits for more");
      probe.reset();
      if (tcp) {
        linger hard{1, 0};
        setsockopt(source.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      } else {
        test_support::write_all(source.get(), message.substr(first));
      }
      source.reset();
    });
  }

  std::string out;
  std::optional<test_support::drainer> drain;
  if (row.pace != out_pace::steady)
    test_support::wait_until(
        [&] {
          return test_support::process_ended(pid) ||
                 test_support::sleeps_in(pid, pid, test_support::poll_calls());
        },
        "the filter waits in poll for its full output");
  if (row.out == out_kind::pipe)
    drain.emplace(std::move(sink));
  if (row.out == out_kind::reader_exits && sink) {
    out = test_support::read_exactly(sink.get(), row.read_before_exit);
    sink.reset();
  }
  run_result r = test_support::wait_for(run);
  if (input.joinable())
    input.join();
  if (drain)
    out = drain->take();

  // What happens to the input file once the filter has exited: a spool or
  // mbox rewritten in place, or cut short, before the next stage reads.
  if (row.after == after_exit::rewrite_input) {
    ASSERT_EQ(pwrite(input_file.get(), std::string(message.size(), 'X').data(), message.size(), 0),
              static_cast<ssize_t>(message.size()));
  }
  if (row.after == after_exit::truncate_input) {
    ASSERT_EQ(ftruncate(input_file.get(), 100), 0);
  }
  if (row.out == out_kind::pipe_read_after_exit)
    out = test_support::read_all(sink.get());
  if (row.out == out_kind::file)
    out = test_support::file_contents(child_out.get());
  if (row.out == out_kind::append_file || row.out == out_kind::fuse_file)
    out = read_file(out_path);

  // The expectations.
  std::string expected_out = row.out_help ? help_screen()
                             : row.out_literal
                                 ? *row.out_literal
                                 : filtered(message, row.args).substr(0, row.out_first);
  if (filler) {
    EXPECT_EQ(out.substr(0, filler), std::string(filler, 'F')) << "the filler comes first";
    out.erase(0, std::min(filler, out.size()));
  }
  if (!earlier_mail.empty()) {
    EXPECT_EQ(out.substr(0, earlier_mail.size()), earlier_mail) << "earlier mail kept";
    out.erase(0, std::min(earlier_mail.size(), out.size()));
  }
  r.out = out;
  test_support::expect_run(
      r, row.signal ? test_support::killed_by(row.signal) : test_support::exited_with(row.status),
      expected_out, row.err.empty() ? "" : r.invocation_name + ": " + row.err + "\n");
}

fault_row row(std::string name, const std::string &message, in_kind in, out_kind out) {
  fault_row r;
  r.name = std::move(name);
  r.message = &message;
  r.in = in;
  r.out = out;
  return r;
}

// A row that ends in a failure: status 1 and the line after "<name>: ".
fault_row failing(fault_row r, std::string err) {
  r.status = 1;
  r.err = std::move(err);
  return r;
}

std::vector<fault_row> rows() {
  std::vector<fault_row> t;
  auto add = [&](fault_row r) { t.push_back(std::move(r)); };
  const std::string epipe = "write() failed: " + reason(EPIPE);
  const std::string eio_write = "write() failed: " + reason(EIO);
  const std::string eio_read = "read() failed: " + reason(EIO);

  // Every kind of descriptor that carries a message, a short one and one
  // larger than a pipe: the body moves by splice(2) or read/write.
  for (const std::string *m : {&small, &big}) {
    const bool is_small = m == &small;
    add(row(is_small ? "small_file_to_pipe" : "large_file_to_pipe", *m, in_kind::file,
            out_kind::pipe));
    add(row(is_small ? "small_file_to_file" : "large_file_to_file", *m, in_kind::file,
            out_kind::file));
    add(row(is_small ? "small_pipe_to_pipe" : "large_pipe_to_pipe", *m, in_kind::pipe,
            out_kind::pipe));
    add(row(is_small ? "small_pipe_to_file" : "large_pipe_to_file", *m, in_kind::pipe,
            out_kind::file));
    add(row(is_small ? "small_socket_to_pipe" : "large_socket_to_pipe", *m, in_kind::socket,
            out_kind::pipe));
    add(row(is_small ? "small_socket_to_file" : "large_socket_to_file", *m, in_kind::socket,
            out_kind::file));
  }
  // An mbox opened for appending takes no spliced pages: what our own pipe
  // already holds must go by write(2), and the rest after it.
  add(row("pipe_to_appending_file", medium, in_kind::pipe, out_kind::append_file));
  add(row("socket_to_appending_file", medium, in_kind::socket, out_kind::append_file));
  add(row("file_to_appending_file", medium, in_kind::file, out_kind::append_file));

  // The body after exit 0: pages of the input file must not stand in the
  // pipe for the next stage, since the file may change before it reads.
  {
    fault_row r = row("file_rewritten_after_exit", medium, in_kind::disk_file,
                      out_kind::pipe_read_after_exit);
    r.after = after_exit::rewrite_input;
    add(r);
    r = row("file_truncated_after_exit", medium, in_kind::disk_file,
            out_kind::pipe_read_after_exit);
    r.after = after_exit::truncate_input;
    add(r);
    r = row("memory_file_rewritten_after_exit", medium, in_kind::file,
            out_kind::pipe_read_after_exit);
    r.after = after_exit::rewrite_input;
    add(r);
  }
  // A file that reports size 0 while read(2) returns its bytes: the end of
  // the input is where a read returns 0, not where the size says.
  add(row("fuse_file_reporting_size_0_to_pipe", medium, in_kind::fuse_size0, out_kind::pipe));
  add(row("fuse_file_reporting_size_0_to_file", medium, in_kind::fuse_size0, out_kind::file));

  // Write errors reported only at close(2).
  {
    fault_row r = row("stdout_close_fails_eio", small, in_kind::pipe, out_kind::fuse_file);
    r.fuse_name = "flush-errno-5-out";
    add(failing(r, eio_write));
    r = row("stdout_close_fails_edquot", medium, in_kind::file, out_kind::fuse_file);
    r.fuse_name = "flush-errno-122-out";
    add(failing(r, "write() failed: " + reason(EDQUOT)));
    r = row("help_stdout_close_fails", empty, in_kind::pipe, out_kind::fuse_file);
    r.fuse_name = "flush-errno-5-out";
    r.args = {"-h"};
    r.out_help = true;
    add(failing(r, eio_write));
    // Nothing written to a standard output closed from the start: no failure.
    r = row("stdout_closed_nothing_to_write", empty, in_kind::pipe, out_kind::closed);
    r.out_literal = "";
    add(r);
  }

  // The right side gets the blame in the body: the header block is taken,
  // the body refused by the output; or the input fails.
  for (in_kind in : {in_kind::pipe, in_kind::socket}) {
    fault_row r = row(in == in_kind::pipe ? "body_refused_by_stdout_from_pipe"
                                          : "body_refused_by_stdout_from_socket",
                      medium, in, out_kind::fuse_file);
    r.fuse_name = "write-errno-5-out";
    r.hold_at = body_start(medium);
    r.out_first = body_start(filtered(medium, list_args));
    add(failing(r, eio_write));
  }
  {
    const std::string reset = "read() failed: " + reason(ECONNRESET);
    fault_row r =
        row("connection_reset_in_the_header_block", headers_only, in_kind::tcp, out_kind::pipe);
    r.hold_at = headers_only.size();
    r.args = {};
    r.out_literal = "Subject: reset\nX-Part: 1\n";
    add(failing(r, reset));
    r = row("connection_reset_in_the_body", with_body, in_kind::tcp, out_kind::pipe);
    r.hold_at = with_body.size();
    r.args = {};
    add(failing(r, reset));
  }

  // Descriptors inherited in non-blocking mode: "not now" is waited out.
  {
    fault_row r = row("nonblocking_stdin_empty_at_first", medium, in_kind::pipe, out_kind::pipe);
    r.in_nonblocking = true;
    r.hold_at = 0;
    add(r);
    r.name = "nonblocking_stdin_empty_in_the_first_line";
    r.hold_at = 5;
    add(r);
    r.name = "nonblocking_stdin_empty_in_the_body";
    r.hold_at = body_start(medium) + 1000;
    add(r);
    r = row("nonblocking_socket_empty_in_the_body", medium, in_kind::socket, out_kind::pipe);
    r.in_nonblocking = true;
    r.hold_at = body_start(medium) + 1000;
    add(r);
    r = row("nonblocking_stdout_full_in_the_header_block", big, in_kind::file, out_kind::pipe);
    r.pace = out_pace::full_at_start;
    add(r);
    r = row("nonblocking_stdout_full_in_the_body_from_file", medium, in_kind::file, out_kind::pipe);
    r.pace = out_pace::small_unread;
    add(r);
    r.name = "nonblocking_stdout_full_in_the_body_from_pipe";
    r.in = in_kind::pipe;
    add(r);
    r.name = "nonblocking_stdout_full_in_the_body_from_socket";
    r.in = in_kind::socket;
    add(r);
  }

  // A read error: what is written is exactly the filter of the bytes
  // read, the held first bytes of a short line judged as at end of input.
  struct read_error {
    const char *name;
    const std::string *message;
    in_kind in;
    std::size_t read;
    std::vector<std::string> args;
    std::string out;
  };
  for (const read_error &e :
       {read_error{
            "read_error_in_a_short_first_line", &short_first_line, in_kind::file, 4, {}, "Subj"},
        read_error{"read_error_in_a_short_first_line_from_pipe",
                   &short_first_line,
                   in_kind::pipe,
                   4,
                   {},
                   "Subj"},
        read_error{"read_error_after_a_short_kept_line",
                   &short_kept_line,
                   in_kind::file,
                   16,
                   {},
                   "Subject: a\nTo: b"},
        read_error{"read_error_in_a_short_removed_line",
                   &short_removed_line,
                   in_kind::file,
                   20,
                   {},
                   "Subject: a\n"},
        read_error{"read_error_in_the_body", &medium, in_kind::file, medium_read.size(), list_args,
                   filtered(medium_read, list_args)}}) {
    fault_row r = row(e.name, *e.message, e.in, out_kind::pipe);
    r.fail_read_after = e.read;
    r.args = e.args;
    r.out_literal = e.out;
    add(failing(r, eio_read));
  }

  // The next stage goes away: before the start, in the header block, in
  // the body written and in the body spliced. With SIGPIPE at its default
  // the filter dies of it quietly, as every stage of a shell pipe does;
  // with SIGPIPE ignored the broken pipe is a write failure.
  struct gone {
    const char *name;
    const std::string *message;
    in_kind in;
    std::size_t read;
  };
  for (const gone &g :
       {gone{"next_stage_gone_before_the_start", &small, in_kind::pipe, 0},
        gone{"next_stage_exits_in_the_header_block", &big, in_kind::file, 256 << 10},
        gone{"next_stage_exits_in_the_body", &big, in_kind::file, 4 << 20},
        gone{"next_stage_exits_in_the_spliced_body", &big, in_kind::pipe, 4 << 20}}) {
    for (bool ignored : {false, true}) {
      fault_row r = row(std::string(g.name) + (ignored ? "_sigpipe_ignored" : "_sigpipe_default"),
                        *g.message, g.in, out_kind::reader_exits);
      r.read_before_exit = g.read;
      r.out_first = g.read;
      r.ignore_sigpipe = ignored;
      if (ignored) {
        r.status = 1;
        r.err = epipe;
      } else {
        r.signal = SIGPIPE;
      }
      t.push_back(std::move(r));
    }
  }
  return t;
}

const std::vector<fault_row> &table() {
  static const std::vector<fault_row> t = rows();
  return t;
}

INSTANTIATE_TEST_SUITE_P(rows, faults, ::testing::ValuesIn(test_support::row_addresses(table())),
                         test_support::row_name);

} // namespace

namespace {

// A slow next stage keeps the pipe full, and the filter is stopped and
// continued (as job control or a loaded machine does) each time it is
// blocked in write(2): a stop ends that write early with part of its
// bytes written, and the rest must follow in order. Each round makes room
// for one page, waits until the filter is blocked in write(2) again and
// stops it there, so every stop lands in a write.
TEST(faults_in_order, stopped_and_continued_while_blocked_in_write) {
  const std::string expected = filtered(big, {});
  unique_fd in_fd(test_support::memfd_holding(big));
  test_support::pipe_ends p = test_support::make_pipe();
  run_options o;
  o.args = {};
  test_support::started_run s = test_support::start_quorvenal(in_fd.get(), p.write.get(), o);
  p.write.reset();
  in_fd.reset();

  constexpr int rounds = 40;
  int stops_in_write = 0;
  std::string got;
  for (int i = 0; i < rounds; ++i) {
    got += test_support::read_exactly(p.read.get(), 4096);
    test_support::wait_until(
        [&] {
          return test_support::process_ended(s.pid) ||
                 test_support::sleeps_in(s.pid, s.pid, {SYS_write});
        },
        "the filter blocks in write(2)");
    if (test_support::process_ended(s.pid))
      break;
    kill(s.pid, SIGSTOP);
    int w;
    waitpid(s.pid, &w, WUNTRACED);
    kill(s.pid, SIGCONT);
    ++stops_in_write;
  }
  got += test_support::read_all(p.read.get());
  run_result e = test_support::wait_for(s);
  test_support::expect_run(e, 0, "", "");
  EXPECT_EQ(stops_in_write, rounds) << "the filter ended before every stop was made";
  EXPECT_TRUE(test_support::same_bytes(expected, got));
}

// The hand-off's spool on a file system without O_TMPFILE (the fixture,
// like NFS and many FUSE file systems): the filter falls back to a named
// temporary file that it unlinks at once. The mailer gets the whole
// message, and nothing is left in the directory.
TEST(faults_in_order, hand_off_spool_on_a_file_system_without_o_tmpfile) {
  test_support::fuse_mount fs;
  SKIP_WITHOUT_FUSE(fs);
  run_options o;
  o.args = {"-x", "a", "--", "cat"};
  o.env = {"TMPDIR=" + fs.dir()};
  // valgrind would make its gdb FIFOs in TMPDIR, which takes no FIFOs.
  if (!test_support::wrapper_words().empty())
    o.env.push_back("VALGRIND_OPTS=--vgdb=no");
  o.input = medium;
  run_result r = test_support::run_quorvenal(o);
  EXPECT_TRUE(r.exited) << test_support::describe(r);
  EXPECT_EQ(r.status, 0) << test_support::describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(test_support::same_bytes(filtered(medium, {"-x", "a"}), r.out));
  EXPECT_EQ(fs.names(), std::vector<std::string>{}) << "a spool file was left behind";
}

} // namespace
