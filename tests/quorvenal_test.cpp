// The built binary, run as a mail transport agent runs it: real argument
// words, real descriptors, exact standard output, standard error and exit
// status. The failures are produced for real: a full device, a closed or
// directory descriptor, a reader that went away, a refused allocation.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "expect_run.hpp"
#include "header_filter.hpp"
#include "run_binary.hpp"

using test_support::expect_run;
using test_support::input_kind;
using test_support::output_kind;
using test_support::reason;
using test_support::run_options;
using test_support::run_quorvenal;
using test_support::run_result;

namespace {

using test_support::PrintTo;

const std::string help_screen =
    "quorvenal - Written by the quorvenal developers in 2026.\n"
    "            It is free software under the MIT licence, without any warranty.\n"
    "\n"
    "Clean up headers in mail destined for a mailing list.\n"
    "\n"
    "--help|-h            Display this help screen\n"
    "--xloop|-x loop      Inserts X-Loop header\n"
    "\n"
    "Call it from the smail alias file as follows:\n"
    "  foo: \"|/usr/sbin/quorvenal|/usr/bin/smail -oi -q -f foo-request foo-redist\"\n";

// A message with every header the options act on.
const std::string message = "Received: from a\n\tby b\nX-Loop: old\nReply-To: r\nSubject: s\n\n"
                            "Received: in the body\n";

// The help screen, whatever stands after -h and whatever stdin is: it is
// never read.
TEST(help, byte_for_byte_and_stdin_untouched) {
  const std::vector<std::vector<std::string>> calls = {
      {"-h"},        {"--help"},        {"-h", "-x"},      {"--help", "-x", "v"}, {"-r", "-h"},
      {"foo", "-h"}, {"-x", "v", "-h"}, {"-h", "--bogus"}, {"--HELP", "-h"},
  };
  for (const auto &args : calls) {
    for (input_kind in : {input_kind::pipe, input_kind::path, input_kind::closed}) {
      run_options o;
      o.args = args;
      o.in = in;
      o.in_path = "/";
      o.input = message;
      SCOPED_TRACE("quorvenal" + test_support::quoted_words(args) + " stdin kind " +
                   std::to_string(int(in)));
      expect_run(run_quorvenal(o), 0, help_screen, "");
    }
  }
}

std::string with_xloop(const std::string &value) {
  return "Reply-To: r\nSubject: s\nX-Loop: " + value +
         "\nPrecedence: bulk\n\nReceived: in the body\n";
}

TEST(run, empty_input_writes_nothing) {
  run_options o;
  expect_run(run_quorvenal(o), 0, "", "");
  o.in = input_kind::path;
  o.in_path = "/dev/null";
  o.args = {"-x", "v", "-r"};
  expect_run(run_quorvenal(o), 0, "", "");
}

TEST(run, header_block_that_never_ends_gets_nothing_added) {
  run_options o;
  o.args = {"-x", "v"};
  o.input = "Subject: s\nReceived: x\n\tcont\nTo: t";
  expect_run(run_quorvenal(o), 0, "Subject: s\nTo: t", "");
}

// Failures: status 1, nothing on standard output, and one line on
// standard error beginning with the invocation name exactly as given.
struct failure_case {
  const char *name;
  std::vector<std::string> args;
  input_kind in;
  std::string input; // or the path to open for input_kind::path
  output_kind out;   // output_kind::path is /dev/full
  const char *what;  // the call that fails
  int err;
};

class failures : public ::testing::TestWithParam<const failure_case *> {};

TEST_P(failures, one_line_and_status_1) {
  const failure_case &c = *GetParam();
  run_options o;
  o.argv0 = "./lists/../bin/quorvenal";
  o.args = c.args;
  o.in = c.in;
  o.input = c.input;
  o.in_path = c.input;
  o.out = c.out;
  o.out_path = "/dev/full";
  run_result r = run_quorvenal(o);
  expect_run(r, 1, "", test_support::failure_line(r.invocation_name, c.what, c.err));
}

const std::string big_body = "Subject: s\n\n" + std::string(1 << 20, 'b') + "\n";

const std::vector<failure_case> &failure_cases() {
  // clang-format off
  static const std::vector<failure_case> table = {
      {"stdout_dev_full", {}, input_kind::pipe, message, output_kind::path, "write()", ENOSPC},
      {"stdout_dev_full_help", {"-h"}, input_kind::pipe, "", output_kind::path, "write()", ENOSPC},
      {"stdout_dev_full_large_body", {}, input_kind::pipe, big_body, output_kind::path,
       "write()", ENOSPC},
      {"stdout_dev_full_body_from_file", {}, input_kind::file, big_body, output_kind::path,
       "write()", ENOSPC},
      {"stdout_closed", {}, input_kind::pipe, message, output_kind::closed, "write()", EBADF},
      {"stdout_closed_help", {"--help"}, input_kind::pipe, "", output_kind::closed,
       "write()", EBADF},
      {"stdin_directory", {}, input_kind::path, "/", output_kind::pipe, "read()", EISDIR},
      {"stdin_directory_with_options", {"-r", "-x", "v"}, input_kind::path, "/", output_kind::pipe,
       "read()", EISDIR},
      {"stdin_closed", {}, input_kind::closed, "", output_kind::pipe, "read()", EBADF},
  };
  // clang-format on
  return table;
}

INSTANTIATE_TEST_SUITE_P(io, failures,
                         ::testing::ValuesIn(test_support::row_addresses(failure_cases())),
                         test_support::row_name);

// A service manager or a ulimit may cap the size of the files a process
// writes. Past the cap the write fails instead of the process dying by
// SIGXFSZ: one line and status 1, like every other write failure, so that
// the cut copy is not taken for a delivery without a word.
TEST(run, file_size_limit_below_the_output_is_a_write_failure) {
  run_options o;
  o.argv0 = "quorvenal";
  o.input = big_body;
  o.out = output_kind::file;
  o.file_size_limit = 65536;
  run_result r = run_quorvenal(o);
  const std::string whole = "Subject: s\nPrecedence: bulk\n\n" + big_body.substr(12);
  expect_run(r, 1, whole.substr(0, 65536),
             test_support::failure_line(r.invocation_name, "write()", EFBIG));
}

TEST(run, invocation_name_is_used_unchanged) {
  if (!test_support::wrapper_words().empty())
    GTEST_SKIP() << "under QUORVENAL_TEST_WRAPPER the program sees the wrapper's argv[0]";
  for (const char *name :
       {"quorvenal", "/usr/sbin/quorvenal", "./lists/../bin/quorvenal", "list filter", "-h", ""}) {
    run_options o;
    o.argv0 = name;
    o.in = input_kind::path;
    o.in_path = "/";
    expect_run(run_quorvenal(o), 1, "",
               std::string(name) + ": read() failed: " + reason(EISDIR) + "\n");
  }
}

// Refused allocations, through the refuse_alloc preload library. The X-Loop
// value has a length no other allocation of the run has, so its copy is
// the one refused. Standard input is a directory: a read would fail
// differently, so the message shows that nothing was read first.
const std::string long_value(777, 'q');
const std::size_t long_value_copy = 778;

struct refusal_case {
  const char *name;
  std::vector<std::string> args;
  std::size_t refused;
  output_kind out; // output_kind::path is /dev/full
  int status;
  std::string out_expected;
  std::string message; // after "<name>: ", empty for none
};

class refused_allocation : public ::testing::TestWithParam<const refusal_case *> {};

TEST_P(refused_allocation, reported_before_stdin_is_read) {
  SKIP_WITHOUT_PRELOAD();
  const refusal_case &c = *GetParam();
  for (input_kind in : {input_kind::path, input_kind::pipe}) {
    run_options o;
    o.argv0 = "./lists/../bin/quorvenal";
    o.args = c.args;
    o.env = test_support::refuse_alloc_env(c.refused);
    o.in = in;
    o.in_path = "/";
    o.input = message;
    o.out = c.out;
    o.out_path = "/dev/full";
    SCOPED_TRACE(in == input_kind::path ? "stdin a directory" : "stdin a message");
    expect_run(run_quorvenal(o), c.status, c.out_expected,
               c.message.empty() ? "" : *o.argv0 + ": " + c.message + "\n");
  }
}

const std::vector<refusal_case> &refusal_cases() {
  const std::size_t copy = long_value_copy;
  // clang-format off
  static const std::vector<refusal_case> table = {
      {"input_buffer", {}, INBUFSIZE, output_kind::pipe, 1, "", "malloc(INBUFSIZE) failed!"},
      // Nothing was written, so a full standard output is never met.
      {"input_buffer_stdout_dev_full", {"-r"}, INBUFSIZE, output_kind::path,
       1, "", "malloc(INBUFSIZE) failed!"},
      {"x_loop_value", {"-x", long_value}, copy, output_kind::pipe, 1, "", "malloc() failed!"},
      {"second_x_loop_value", {"-x", "a", "-r", "-x", long_value}, copy, output_kind::pipe,
       1, "", "malloc() failed!"},
      {"x_loop_value_before_help", {"-x", long_value, "-h"}, copy, output_kind::pipe,
       1, "", "malloc() failed!"},
      // The words are scanned in order: help ends the run before the copy.
      {"help_before_x_loop_value", {"-h", "-x", long_value}, copy, output_kind::pipe,
       0, help_screen, ""},
  };
  // clang-format on
  return table;
}

INSTANTIATE_TEST_SUITE_P(preload, refused_allocation,
                         ::testing::ValuesIn(test_support::row_addresses(refusal_cases())),
                         test_support::row_name);

// The control for the cases above: with the library loaded and refusing a
// size nobody asks for, the run is an ordinary one.
TEST(refused_allocation_control, other_sizes_are_served) {
  SKIP_WITHOUT_PRELOAD();
  run_options o;
  o.args = {"-x", long_value};
  o.env = test_support::refuse_alloc_env(long_value_copy + 1);
  o.input = message;
  expect_run(run_quorvenal(o), 0, with_xloop(long_value), "");
}

} // namespace
