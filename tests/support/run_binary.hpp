// Runs the built quorvenal binary as a user or a mail transport agent
// would: real argument words, a real environment, real descriptors for
// standard input and output. Shared by every test area (tests/, faults/,
// mta/); link the CMake target `test_support`.
//
//   #include "run_binary.hpp"
//   test_support::run_options o;
//   o.args = {"-x", "list@example.org"};
//   o.input = "Received: x\n\nbody\n";
//   test_support::run_result r = test_support::run_quorvenal(o);
//   // r.exited, r.status, r.out, r.err
//
// When the environment has QUORVENAL_TEST_WRAPPER (e.g.
// "valgrind --error-exitcode=1 -q"), its words go in front of the command.
// Setup failures (a pipe, fork or exec that fails) throw std::system_error,
// which GoogleTest reports as a failed test, never as a skip.
//
// The descriptor helpers (pipes, memfds, escaped, failure_line) are in
// fd.hpp, included here; unit tests that need only those link `test_fd`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#include "fd.hpp"

namespace test_support {

// The built binary ($<TARGET_FILE:quorvenal>) and the LD_PRELOAD library
// ($<TARGET_FILE:refuse_alloc>).
const char *quorvenal_path();
const char *refuse_alloc_path();

// The child's standard input.
enum class input_kind {
  pipe,   // `input` fed into a pipe by a thread, then the pipe is closed
  file,   // `input` in an anonymous regular file (memfd), read from offset 0
  socket, // `input` fed into one end of a socketpair, then that end is closed
  path,   // `in_path` opened read-only (e.g. "/" or "/dev/null")
  closed, // descriptor 0 closed
};

// The child's standard output.
enum class output_kind {
  pipe,        // a pipe, drained by the helper into run_result::out
  file,        // an anonymous regular file (memfd), read back into run_result::out
  path,        // `out_path` opened write-only (e.g. "/dev/full"); nothing captured
  closed,      // descriptor 1 closed
  broken_pipe, // a pipe whose read end is already closed (the next stage went away)
};

// The child's standard error.
enum class error_kind {
  captured, // a memory file, read back into run_result::err
  closed,   // descriptor 2 closed
  given,    // `err_fd`, a descriptor of the caller's; nothing captured
};

struct run_options {
  std::vector<std::string> args;    // the words after argv[0]
  std::optional<std::string> argv0; // argv[0]; by default the binary's path
  // "NAME=value", added to or replacing the inherited ones; a later
  // entry replaces an earlier one of the same name.
  std::vector<std::string> env;
  input_kind in = input_kind::pipe;
  std::string input; // for pipe, file and socket
  std::string in_path;
  output_kind out = output_kind::pipe;
  std::string out_path;
  error_kind err = error_kind::captured;
  int err_fd = -1;
  bool ignore_sigpipe = false; // start the child with SIGPIPE ignored (else default)
  // More of the state a service manager or a transport agent may start
  // the child in: SIGXFSZ ignored (else default), these signals blocked
  // (else none), a file size limit (RLIMIT_FSIZE, in bytes).
  bool ignore_sigxfsz = false;
  std::vector<int> blocked_signals;
  rlim_t file_size_limit = RLIM_INFINITY;
  bool use_wrapper = true; // honour QUORVENAL_TEST_WRAPPER
  // Words of a command that runs the program (and its wrapper) for the
  // test, such as private_dns(...); argv0 is then the program's path.
  std::vector<std::string> launcher;
};

struct run_result {
  bool exited = false; // false: ended by a signal
  int status = -1;     // exit status, when exited
  int signal = 0;      // terminating signal, when not exited
  std::string out;     // standard output, for output_kind::pipe and ::file
  std::string err;     // standard error, for error_kind::captured
  // The argv[0] the program saw: argv0 as given, but the binary's path
  // under a wrapper (valgrind passes its own command word on).
  std::string invocation_name;
};

// Runs `program` (a path) with the options; waits for it to end.
run_result run_program(const std::string &program, const run_options &options);

// run_program(quorvenal_path(), options).
run_result run_quorvenal(const run_options &options);

// A run of the binary on descriptors the caller owns, for tests that act
// while it runs (read its output at their own pace, reset its input).
struct started_run {
  pid_t pid;
  int err_fd;                  // the memory file of a captured standard error, or -1
  std::string invocation_name; // the argv[0] the program sees
};

// Starts the binary (behind QUORVENAL_TEST_WRAPPER when set) with in_fd
// and out_fd as standard input and output (-1: closed), and the words,
// argv[0], environment, standard error, signal state, file size limit and
// wrapper choice of options (its input and output kinds are not used);
// returns once it runs.
started_run start_quorvenal(int in_fd, int out_fd, const run_options &options);

// Waits for a started run; `out` stays empty (the caller owns the output).
run_result wait_for(started_run run);

// The launcher words that run a program with a DNS server of the tests'
// own answering from zone_file, in private network and mount namespaces
// (tests/dns/with_dns), each query logged to query_log. Such a run that
// cannot be had (no root, no namespaces) exits 77 with a "SKIP: reason"
// line on its standard error: see private_dns_skipped.
std::vector<std::string> private_dns(const std::string &zone_file, const std::string &query_log);

// The reason a run behind private_dns was skipped, or empty.
std::string private_dns_skipped(const run_result &r);

// The zones of the tests, in tests/dns.
std::string test_zone(const std::string &name);

// The full path of a program found in PATH (never in the current
// directory: an empty entry is skipped); empty when there is none.
std::string find_program(const std::string &name);

// The words of QUORVENAL_TEST_WRAPPER; empty when it is unset or blank.
std::vector<std::string> wrapper_words();

// True in a build configured with QUORVENAL_SANITIZE=ON.
bool sanitizer_build();

// Why a refused allocation through LD_PRELOAD cannot be shown in this run
// (a wrapper is set, or the build is sanitized and its runtime owns
// malloc); nullptr when it can.
const char *preload_unavailable();

// Environment entries that make malloc(size) fail in the child:
// {"LD_PRELOAD=<refuse_alloc>", "REFUSE_ALLOC_SIZE=<size>"}.
std::vector<std::string> refuse_alloc_env(std::size_t size);

// Environment entries that make every read(2) of standard input fail with
// EIO once `bytes` have been read: {"LD_PRELOAD=...", "FAIL_READ_AFTER=<bytes>"}.
std::vector<std::string> fail_read_env(std::size_t bytes);

// How a run ended, its standard output and error (the first 2 KiB of
// each), for a failure message.
std::string describe(const run_result &r);

} // namespace test_support

// In a GoogleTest body: skips the test when LD_PRELOAD refusal cannot work.
#define SKIP_WITHOUT_PRELOAD()                                                                     \
  do {                                                                                             \
    if (const char *why_ = test_support::preload_unavailable())                                    \
      GTEST_SKIP() << why_;                                                                        \
  } while (0)
