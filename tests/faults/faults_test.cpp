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

using test_support::exited_with;
using test_support::killed_by;
using test_support::reason;
using test_support::run_end;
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

// The words of the run and its fault; a row names only what it sets.
struct fault_setup {
  std::vector<std::string> args = list_args;
  bool in_nonblocking = false;
  std::size_t hold_at = all; // the test gives this many bytes, then waits until they are read
  out_pace pace = out_pace::steady;
  std::size_t read_before_exit = 0; // for out_kind::reader_exits
  const char *fuse_name = nullptr;  // for out_kind::fuse_file
  after_exit after = after_exit::nothing;
  std::size_t fail_read_after = all; // FAIL_READ_AFTER of the preload library
  bool sigpipe_ignored = false;      // else at its default action
};

// What must come of it.
struct fault_outcome {
  std::size_t out_first = all;                 // stdout: the first bytes of the model's filter
  std::optional<std::string> out_literal = {}; // or these bytes
  bool out_help = false;                       // or the help screen
  run_end end = exited_with(0);
  std::string err = {}; // after "<name>: "; empty for none
};

struct fault_row {
  std::string name;
  const std::string *message;
  in_kind in;
  out_kind out;
  fault_setup setup = {};
  fault_outcome expect = {};
};

// The lines of the failures, after "<name>: ".
const std::string eio_write = "write() failed: " + reason(EIO);
const std::string edquot_write = "write() failed: " + reason(EDQUOT);
const std::string epipe_write = "write() failed: " + reason(EPIPE);
const std::string eio_read = "read() failed: " + reason(EIO);
const std::string reset_read = "read() failed: " + reason(ECONNRESET);

// Where the body begins in the filter of medium.
const std::size_t medium_body_out = body_start(filtered(medium, list_args));

const std::vector<fault_row> &table() {
  // clang-format off
  static const std::vector<fault_row> rows = {
      // Every kind of descriptor that carries a message, a short one and one
      // larger than a pipe: the body moves by splice(2) or read/write.
      {"small_file_to_pipe", &small, in_kind::file, out_kind::pipe},
      {"small_file_to_file", &small, in_kind::file, out_kind::file},
      {"small_pipe_to_pipe", &small, in_kind::pipe, out_kind::pipe},
      {"small_pipe_to_file", &small, in_kind::pipe, out_kind::file},
      {"small_socket_to_pipe", &small, in_kind::socket, out_kind::pipe},
      {"small_socket_to_file", &small, in_kind::socket, out_kind::file},
      {"large_file_to_pipe", &big, in_kind::file, out_kind::pipe},
      {"large_file_to_file", &big, in_kind::file, out_kind::file},
      {"large_pipe_to_pipe", &big, in_kind::pipe, out_kind::pipe},
      {"large_pipe_to_file", &big, in_kind::pipe, out_kind::file},
      {"large_socket_to_pipe", &big, in_kind::socket, out_kind::pipe},
      {"large_socket_to_file", &big, in_kind::socket, out_kind::file},

      // An mbox opened for appending takes no spliced pages: what our own pipe
      // already holds must go by write(2), and the rest after it.
      {"pipe_to_appending_file", &medium, in_kind::pipe, out_kind::append_file},
      {"socket_to_appending_file", &medium, in_kind::socket, out_kind::append_file},
      {"file_to_appending_file", &medium, in_kind::file, out_kind::append_file},

      // The body after exit 0: pages of the input file must not stand in the
      // pipe for the next stage, since the file may change before it reads.
      {"file_rewritten_after_exit", &medium, in_kind::disk_file, out_kind::pipe_read_after_exit,
       {.after = after_exit::rewrite_input}},
      {"file_truncated_after_exit", &medium, in_kind::disk_file, out_kind::pipe_read_after_exit,
       {.after = after_exit::truncate_input}},
      {"memory_file_rewritten_after_exit", &medium, in_kind::file, out_kind::pipe_read_after_exit,
       {.after = after_exit::rewrite_input}},

      // A file that reports size 0 while read(2) returns its bytes: the end of
      // the input is where a read returns 0, not where the size says.
      {"fuse_file_reporting_size_0_to_pipe", &medium, in_kind::fuse_size0, out_kind::pipe},
      {"fuse_file_reporting_size_0_to_file", &medium, in_kind::fuse_size0, out_kind::file},

      // Write errors reported only at close(2).
      {"stdout_close_fails_eio", &small, in_kind::pipe, out_kind::fuse_file,
       {.fuse_name = "flush-errno-5-out"},
       {.end = exited_with(1), .err = eio_write}},
      {"stdout_close_fails_edquot", &medium, in_kind::file, out_kind::fuse_file,
       {.fuse_name = "flush-errno-122-out"},
       {.end = exited_with(1), .err = edquot_write}},
      {"help_stdout_close_fails", &empty, in_kind::pipe, out_kind::fuse_file,
       {.args = {"-h"}, .fuse_name = "flush-errno-5-out"},
       {.out_help = true, .end = exited_with(1), .err = eio_write}},
      // Nothing written to a standard output closed from the start: no failure.
      {"stdout_closed_nothing_to_write", &empty, in_kind::pipe, out_kind::closed,
       {}, {.out_literal = ""}},

      // The right side gets the blame in the body: the header block is taken,
      // the body refused by the output; or the input fails.
      {"body_refused_by_stdout_from_pipe", &medium, in_kind::pipe, out_kind::fuse_file,
       {.hold_at = body_start(medium), .fuse_name = "write-errno-5-out"},
       {.out_first = medium_body_out, .end = exited_with(1), .err = eio_write}},
      {"body_refused_by_stdout_from_socket", &medium, in_kind::socket, out_kind::fuse_file,
       {.hold_at = body_start(medium), .fuse_name = "write-errno-5-out"},
       {.out_first = medium_body_out, .end = exited_with(1), .err = eio_write}},
      {"connection_reset_in_the_header_block", &headers_only, in_kind::tcp, out_kind::pipe,
       {.args = {}, .hold_at = headers_only.size()},
       {.out_literal = "Subject: reset\nX-Part: 1\n", .end = exited_with(1), .err = reset_read}},
      {"connection_reset_in_the_body", &with_body, in_kind::tcp, out_kind::pipe,
       {.args = {}, .hold_at = with_body.size()},
       {.end = exited_with(1), .err = reset_read}},

      // Descriptors inherited in non-blocking mode: "not now" is waited out.
      {"nonblocking_stdin_empty_at_first", &medium, in_kind::pipe, out_kind::pipe,
       {.in_nonblocking = true, .hold_at = 0}},
      {"nonblocking_stdin_empty_in_the_first_line", &medium, in_kind::pipe, out_kind::pipe,
       {.in_nonblocking = true, .hold_at = 5}},
      {"nonblocking_stdin_empty_in_the_body", &medium, in_kind::pipe, out_kind::pipe,
       {.in_nonblocking = true, .hold_at = body_start(medium) + 1000}},
      {"nonblocking_socket_empty_in_the_body", &medium, in_kind::socket, out_kind::pipe,
       {.in_nonblocking = true, .hold_at = body_start(medium) + 1000}},
      {"nonblocking_stdout_full_in_the_header_block", &big, in_kind::file, out_kind::pipe,
       {.pace = out_pace::full_at_start}},
      {"nonblocking_stdout_full_in_the_body_from_file", &medium, in_kind::file, out_kind::pipe,
       {.pace = out_pace::small_unread}},
      {"nonblocking_stdout_full_in_the_body_from_pipe", &medium, in_kind::pipe, out_kind::pipe,
       {.pace = out_pace::small_unread}},
      {"nonblocking_stdout_full_in_the_body_from_socket", &medium, in_kind::socket,
       out_kind::pipe, {.pace = out_pace::small_unread}},

      // A read error: what is written is exactly the filter of the bytes
      // read, the held first bytes of a short line judged as at end of input.
      {"read_error_in_a_short_first_line", &short_first_line, in_kind::file, out_kind::pipe,
       {.args = {}, .fail_read_after = 4},
       {.out_literal = "Subj", .end = exited_with(1), .err = eio_read}},
      {"read_error_in_a_short_first_line_from_pipe", &short_first_line, in_kind::pipe,
       out_kind::pipe, {.args = {}, .fail_read_after = 4},
       {.out_literal = "Subj", .end = exited_with(1), .err = eio_read}},
      {"read_error_after_a_short_kept_line", &short_kept_line, in_kind::file, out_kind::pipe,
       {.args = {}, .fail_read_after = 16},
       {.out_literal = "Subject: a\nTo: b", .end = exited_with(1), .err = eio_read}},
      {"read_error_in_a_short_removed_line", &short_removed_line, in_kind::file, out_kind::pipe,
       {.args = {}, .fail_read_after = 20},
       {.out_literal = "Subject: a\n", .end = exited_with(1), .err = eio_read}},
      {"read_error_in_the_body", &medium, in_kind::file, out_kind::pipe,
       {.fail_read_after = medium_read.size()},
       {.out_literal = filtered(medium_read, list_args), .end = exited_with(1), .err = eio_read}},

      // The next stage goes away: before the start, in the header block, in
      // the body written and in the body spliced. With SIGPIPE at its default
      // the filter dies of it quietly, as every stage of a shell pipe does;
      // with SIGPIPE ignored the broken pipe is a write failure.
      {"next_stage_gone_before_the_start_sigpipe_default", &small, in_kind::pipe,
       out_kind::reader_exits, {.read_before_exit = 0},
       {.out_first = 0, .end = killed_by(SIGPIPE)}},
      {"next_stage_gone_before_the_start_sigpipe_ignored", &small, in_kind::pipe,
       out_kind::reader_exits, {.read_before_exit = 0, .sigpipe_ignored = true},
       {.out_first = 0, .end = exited_with(1), .err = epipe_write}},
      {"next_stage_exits_in_the_header_block_sigpipe_default", &big, in_kind::file,
       out_kind::reader_exits, {.read_before_exit = 256 << 10},
       {.out_first = 256 << 10, .end = killed_by(SIGPIPE)}},
      {"next_stage_exits_in_the_header_block_sigpipe_ignored", &big, in_kind::file,
       out_kind::reader_exits, {.read_before_exit = 256 << 10, .sigpipe_ignored = true},
       {.out_first = 256 << 10, .end = exited_with(1), .err = epipe_write}},
      {"next_stage_exits_in_the_body_sigpipe_default", &big, in_kind::file,
       out_kind::reader_exits, {.read_before_exit = 4 << 20},
       {.out_first = 4 << 20, .end = killed_by(SIGPIPE)}},
      {"next_stage_exits_in_the_body_sigpipe_ignored", &big, in_kind::file,
       out_kind::reader_exits, {.read_before_exit = 4 << 20, .sigpipe_ignored = true},
       {.out_first = 4 << 20, .end = exited_with(1), .err = epipe_write}},
      {"next_stage_exits_in_the_spliced_body_sigpipe_default", &big, in_kind::pipe,
       out_kind::reader_exits, {.read_before_exit = 4 << 20},
       {.out_first = 4 << 20, .end = killed_by(SIGPIPE)}},
      {"next_stage_exits_in_the_spliced_body_sigpipe_ignored", &big, in_kind::pipe,
       out_kind::reader_exits, {.read_before_exit = 4 << 20, .sigpipe_ignored = true},
       {.out_first = 4 << 20, .end = exited_with(1), .err = epipe_write}},
  };
  // clang-format on
  return rows;
}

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

// --- What the test body does for a row, in the order it does it ---------

// Standard input: the filter's descriptor and the test's ends of it.
struct input_ends {
  unique_fd child;  // the filter's standard input
  unique_fd source; // the test's end of a pipe or socket, which it feeds
  unique_fd file;   // the test's own copy of an input file, to change it after the run
};

// The row's kind of standard input, holding its message.
void open_input(const fault_row &row, const std::string &dir, test_support::fuse_mount *fs,
                input_ends &in) {
  const std::string &message = *row.message;
  switch (row.in) {
  case in_kind::file:
    in.child.reset(test_support::memfd_holding(message));
    break;
  case in_kind::disk_file:
    write_file(dir + "/posting.eml", message, 0);
    in.child.reset(open((dir + "/posting.eml").c_str(), O_RDWR | O_CLOEXEC));
    break;
  case in_kind::fuse_size0: {
    std::string path = write_file(fs->path("size0-posting"), message, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 0) << "the fixture must report size 0";
    in.child.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    break;
  }
  case in_kind::pipe: {
    test_support::pipe_ends p = test_support::make_pipe();
    in.child = std::move(p.read);
    in.source = std::move(p.write);
    break;
  }
  case in_kind::socket: {
    test_support::socket_ends s = test_support::make_socket_pair();
    in.child = std::move(s.a);
    in.source = std::move(s.b);
    break;
  }
  case in_kind::tcp: {
    test_support::socket_ends s = tcp_connection();
    in.child = std::move(s.a);
    in.source = std::move(s.b);
    break;
  }
  }
  ASSERT_TRUE(in.child);
  if (row.in == in_kind::file || row.in == in_kind::disk_file)
    in.file.reset(fcntl(in.child.get(), F_DUPFD_CLOEXEC, 3));
  if (row.setup.in_nonblocking)
    test_support::set_nonblocking(in.child.get(), true);
}

// Standard output: the filter's descriptor and where the test reads it.
struct output_ends {
  unique_fd child;          // the filter's standard output
  unique_fd sink;           // the test's end of a pipe
  std::string path;         // a file on disk that holds the output
  std::string earlier_mail; // what that file held before, for an mbox
  std::size_t filler = 0;   // bytes that filled a pipe before the output
};

// The row's kind of standard output.
void open_output(const fault_row &row, const std::string &dir, test_support::fuse_mount *fs,
                 output_ends &out) {
  switch (row.out) {
  case out_kind::pipe:
  case out_kind::pipe_read_after_exit:
  case out_kind::reader_exits: {
    test_support::pipe_ends p = test_support::make_pipe();
    out.child = std::move(p.write);
    out.sink = std::move(p.read);
    if (row.out == out_kind::pipe_read_after_exit) {
      ASSERT_GE(fcntl(out.child.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
    }
    if (row.out == out_kind::reader_exits && row.setup.read_before_exit == 0)
      out.sink.reset(); // gone before the filter starts
    break;
  }
  case out_kind::file:
    out.child = test_support::make_memfd("stdout");
    break;
  case out_kind::append_file:
    out.earlier_mail =
        "From earlier@example.org Mon Dec 21 10:00:00 2026\nSubject: e\n\nearlier\n\n";
    out.path = write_file(dir + "/mbox", out.earlier_mail, 0);
    out.child.reset(open(out.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    break;
  case out_kind::fuse_file:
    out.path = fs->path(row.setup.fuse_name);
    out.child.reset(open(out.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out.child) << out.path;
    break;
  case out_kind::closed:
    break;
  }
}

// A standard output in non-blocking mode, full or small.
void set_pace(const fault_row &row, output_ends &out) {
  if (row.setup.pace == out_pace::steady)
    return;
  test_support::set_nonblocking(out.child.get(), true);
  if (row.setup.pace == out_pace::full_at_start) {
    out.filler = test_support::fill_pipe(out.child.get());
  } else {
    ASSERT_EQ(fcntl(out.child.get(), F_SETPIPE_SZ, 4096), 4096);
  }
}

// Starts the filter with the row's words, SIGPIPE action and read failure.
// Only it holds the write end of an output pipe, so that the pipe ends
// with it; a file stays open in the test to be read back.
test_support::started_run start(const fault_row &row, const input_ends &in, output_ends &out) {
  run_options o;
  o.args = row.setup.args;
  o.ignore_sigpipe = row.setup.sigpipe_ignored;
  if (row.setup.fail_read_after != all)
    o.env = test_support::fail_read_env(row.setup.fail_read_after);
  test_support::started_run run = test_support::start_quorvenal(in.child.get(), out.child.get(), o);
  if (row.out != out_kind::file && row.out != out_kind::append_file)
    out.child.reset();
  return run;
}

// Gives the input from a thread of its own: up to hold_at bytes, and the
// rest once the filter has read all of them and waits for more; a TCP
// connection is reset there instead. Only the filter holds its end, so
// that writes to a filter that has gone fail; the test's probe of what is
// unread goes before the rest. No thread for an input file.
std::thread give_input(const fault_row &row, input_ends &in, pid_t pid) {
  unique_fd probe(in.source && row.setup.hold_at != all ? fcntl(in.child.get(), F_DUPFD_CLOEXEC, 3)
                                                        : -1);
  in.child.reset();
  if (!in.source)
    return {};
  return std::thread(
      [&row, pid, source = std::move(in.source), probe = std::move(probe)]() mutable {
        const std::string &message = *row.message;
        const bool tcp = row.in == in_kind::tcp;
        const std::size_t first = std::min(row.setup.hold_at, message.size());
        if (!test_support::write_all(source.get(), message.substr(0, first)) || !probe) {
          source.reset();
          return;
        }
        // Waiting in poll(2) is the point of a non-blocking input; a blocking
        // one waits in read(2) or splice(2).
        std::vector<long> waits = test_support::poll_calls();
        if (!row.setup.in_nonblocking)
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

// Reads standard output as the row's next stage does while the filter
// runs, until it ends: the result holds what was read.
run_result read_while_it_runs(const fault_row &row, const test_support::started_run &run,
                              output_ends &out) {
  if (row.setup.pace != out_pace::steady)
    test_support::wait_until(
        [&] {
          return test_support::process_ended(run.pid) ||
                 test_support::sleeps_in(run.pid, run.pid, test_support::poll_calls());
        },
        "the filter waits in poll for its full output");
  std::optional<test_support::drainer> drain;
  std::string got;
  if (row.out == out_kind::pipe)
    drain.emplace(std::move(out.sink));
  if (row.out == out_kind::reader_exits && out.sink) {
    got = test_support::read_exactly(out.sink.get(), row.setup.read_before_exit);
    out.sink.reset();
  }
  run_result r = test_support::wait_for(run);
  if (drain)
    got = drain->take();
  r.out = std::move(got);
  return r;
}

// What happens to the input file once the filter has exited: a spool or
// mbox rewritten in place, or cut short, before the next stage reads.
void change_input_after_exit(const fault_row &row, const input_ends &in) {
  const std::size_t size = row.message->size();
  if (row.setup.after == after_exit::rewrite_input) {
    ASSERT_EQ(pwrite(in.file.get(), std::string(size, 'X').data(), size, 0),
              static_cast<ssize_t>(size));
  }
  if (row.setup.after == after_exit::truncate_input) {
    ASSERT_EQ(ftruncate(in.file.get(), 100), 0);
  }
}

// The output that the test reads once the filter has ended.
void read_after_exit(const fault_row &row, const output_ends &out, std::string &got) {
  if (row.out == out_kind::pipe_read_after_exit)
    got = test_support::read_all(out.sink.get());
  if (row.out == out_kind::file)
    got = test_support::file_contents(out.child.get());
  if (row.out == out_kind::append_file || row.out == out_kind::fuse_file)
    got = read_file(out.path);
}

// The bytes before the filter's output (the filler of a full pipe, the
// earlier mail of an mbox) are kept, and taken off.
void expect_kept_before(const std::string &before, std::string &got, const char *what) {
  if (before.empty())
    return;
  EXPECT_TRUE(test_support::same_bytes(before, got.substr(0, before.size()))) << what;
  got.erase(0, std::min(before.size(), got.size()));
}

std::string expected_output(const fault_row &row) {
  if (row.expect.out_help)
    return help_screen();
  if (row.expect.out_literal)
    return *row.expect.out_literal;
  return filtered(*row.message, row.setup.args).substr(0, row.expect.out_first);
}

class faults : public ::testing::TestWithParam<const fault_row *> {};

TEST_P(faults, exact_output_message_and_status) {
  const fault_row &row = *GetParam();
  if (row.setup.fail_read_after != all)
    SKIP_WITHOUT_PRELOAD();
  std::optional<test_support::fuse_mount> fs;
  if (needs_fuse(row)) {
    fs.emplace();
    SKIP_WITHOUT_FUSE(*fs);
  }
  std::signal(SIGPIPE, SIG_IGN); // a feeder whose reader is gone must not die
  test_support::temp_dir dir;

  input_ends in;
  ASSERT_NO_FATAL_FAILURE(open_input(row, dir.path(), fs ? &*fs : nullptr, in));
  output_ends out;
  ASSERT_NO_FATAL_FAILURE(open_output(row, dir.path(), fs ? &*fs : nullptr, out));
  ASSERT_NO_FATAL_FAILURE(set_pace(row, out));
  test_support::started_run run = start(row, in, out);
  std::thread input = give_input(row, in, run.pid);
  run_result r = read_while_it_runs(row, run, out);
  if (input.joinable())
    input.join();
  ASSERT_NO_FATAL_FAILURE(change_input_after_exit(row, in));
  read_after_exit(row, out, r.out);

  expect_kept_before(std::string(out.filler, 'F'), r.out, "the filler comes first");
  expect_kept_before(out.earlier_mail, r.out, "earlier mail kept");
  test_support::expect_run(
      r, row.expect.end, expected_output(row),
      row.expect.err.empty() ? "" : r.invocation_name + ": " + row.expect.err + "\n");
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
  test_support::expect_run(test_support::run_quorvenal(o), 0, filtered(medium, {"-x", "a"}), "");
  EXPECT_EQ(fs.names(), std::vector<std::string>{}) << "a spool file was left behind";
}

} // namespace
