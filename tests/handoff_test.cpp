// The hand-off form, quorvenal [-r] [-x value] -- mailer [args...], run as
// a mail transport agent runs it. The mailer is this test binary itself,
// started with QUORVENAL_TEST_MAILER_RECORD set: it writes down its
// argument words, its standard input and what it found about its
// descriptors, so every test can tell exactly what the mailer was given,
// and whether it ran at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "expect_run.hpp"
#include "fuse_fs.hpp"
#include "header_filter.hpp"
#include "io.hpp"
#include "run_binary.hpp"

using test_support::error_kind;
using test_support::expect_run;
using test_support::find_program;
using test_support::input_kind;
using test_support::output_kind;
using test_support::reason;
using test_support::run_options;
using test_support::run_quorvenal;
using test_support::run_result;

namespace {

using test_support::PrintTo;

// The recording mailer: where it writes down what it was given, the exit
// status it ends with, and a signal it ends by instead.
constexpr const char *record_var = "QUORVENAL_TEST_MAILER_RECORD";
constexpr const char *exit_var = "QUORVENAL_TEST_MAILER_EXIT";
constexpr const char *signal_var = "QUORVENAL_TEST_MAILER_SIGNAL";

const std::string mailer_says_out = "mailer: on standard output\n";
const std::string mailer_says_err = "mailer: on standard error\n";

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string link_target(const std::string &path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The mailer's own run. Its argument words go first, so that even a
// mailer that fails later has left the evidence that it ran.
[[noreturn]] void act_as_mailer(const std::string &dir, int argc, char **argv) {
  std::string words;
  for (int i = 0; i < argc; ++i)
    words += std::string(argv[i]) + '\0';
  write_file(dir + "/argv", words);

  // What standard input is, before reading moves its offset.
  std::ostringstream facts;
  facts << "offset=" << lseek(STDIN_FILENO, 0, SEEK_CUR) << "\n";
  struct stat st {};
  bool in_open = fstat(STDIN_FILENO, &st) == 0;
  facts << "stdin_regular=" << (in_open && S_ISREG(st.st_mode)) << "\n";
  facts << "stdin_links=" << (in_open ? static_cast<long>(st.st_nlink) : -1) << "\n";
  facts << "stdin_size=" << (in_open ? static_cast<long long>(st.st_size) : -1) << "\n";
  facts << "stdin_path=" << link_target("/proc/self/fd/0") << "\n";
  facts << "stdout_open=" << (fcntl(STDOUT_FILENO, F_GETFD) >= 0) << "\n";
  facts << "stderr_open=" << (fcntl(STDERR_FILENO, F_GETFD) >= 0) << "\n";
  facts << "parent=" << getppid() << "\n";
  // Whether standard input can be written to: a write of nothing fails
  // with EBADF on a descriptor open for reading only, and changes nothing.
  int in_flags = fcntl(STDIN_FILENO, F_GETFL);
  facts << "stdin_access="
        << (in_flags < 0                         ? "closed"
            : (in_flags & O_ACCMODE) == O_RDONLY ? "read-only"
            : (in_flags & O_ACCMODE) == O_RDWR   ? "read-write"
                                                 : "write-only")
        << "\n";
  facts << "stdin_pwrite="
        << (pwrite(STDIN_FILENO, "", 0, 0) < 0 ? strerrorname_np(errno) : "succeeds") << "\n";
  // The signal state it was started with: SIGPIPE's and SIGXFSZ's
  // dispositions, and the blocked signals.
  for (auto [name, sig] : {std::pair{"sigpipe", SIGPIPE}, std::pair{"sigxfsz", SIGXFSZ}}) {
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    facts << name << "=" << (sa.sa_handler == SIG_IGN ? "ignored" : "default") << "\n";
  }
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  facts << "blocked=";
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&mask, sig) == 1)
      facts << sig << ",";
  facts << "\n";
  // Any other descriptor of a file in the temporary directory would be a
  // copy of the spool left open for the mailer.
  const char *tmpdir = std::getenv("TMPDIR");
  int copies = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (fd > STDERR_FILENO && tmpdir &&
          starts_with(link_target(std::string("/proc/self/fd/") + e->d_name),
                      std::string(tmpdir) + "/"))
        ++copies;
    }
    closedir(d);
  }
  facts << "spool_copies=" << copies << "\n";

  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  write_file(dir + "/stdin", in);
  write_file(dir + "/facts", facts.str());

  (void)!write(STDOUT_FILENO, mailer_says_out.data(), mailer_says_out.size());
  (void)!write(STDERR_FILENO, mailer_says_err.data(), mailer_says_err.size());
  if (const char *sig = std::getenv(signal_var)) {
    std::signal(std::atoi(sig), SIG_DFL);
    raise(std::atoi(sig));
  }
  const char *status = std::getenv(exit_var);
  _exit(status ? std::atoi(status) : 0);
}

// What the mailer wrote down; ran is false when it never started.
struct mailer_record {
  bool ran = false;
  std::vector<std::string> argv;
  std::string in;
  std::map<std::string, std::string> facts;
};

mailer_record read_record(const std::string &dir) {
  mailer_record r;
  r.ran = access((dir + "/argv").c_str(), F_OK) == 0;
  if (!r.ran)
    return r;
  std::string words = read_file(dir + "/argv");
  for (std::size_t from = 0; from < words.size();) {
    std::size_t end = words.find('\0', from);
    r.argv.push_back(words.substr(from, end - from));
    from = end + 1;
  }
  r.in = read_file(dir + "/stdin");
  std::istringstream facts(read_file(dir + "/facts"));
  std::string line;
  while (std::getline(facts, line))
    r.facts[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  return r;
}

std::string self_path() {
  return link_target("/proc/self/exe");
}

// The names in a directory.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  return names;
}

bool wrapped() {
  return !test_support::wrapper_words().empty();
}

// Under valgrind, TMPDIR also holds the FIFOs of its gdb server while the
// program runs (and after SIGKILL), and files it makes and unlinks at start.
bool valgrinds_own(const std::string &name) {
  return wrapped() && (starts_with(name, "vgdb-pipe-") || starts_with(name, "valgrind_proc_"));
}

// The names in TMPDIR that quorvenal may have left.
std::vector<std::string> left_in(const std::string &dir) {
  std::vector<std::string> names;
  for (const std::string &n : entries(dir))
    if (!valgrinds_own(n))
      names.push_back(n);
  return names;
}

std::string joined(const std::vector<std::string> &names) {
  std::string s;
  for (const std::string &n : names)
    s += " \"" + test_support::escaped(n) + "\"";
  return s;
}

// A message with every header the options act on, and header-like body lines.
const std::string message = "Return-Path: <poster@example.org>\nReceived: from a\n\tby b\n"
                            "X-Loop: old@example.org\nReply-To: r\nSubject: s\nPrecedence: list\n"
                            "\nReceived: in the body\nX-Loop: list@example.org\n";

const std::string large_body =
    "Received: from a\nSubject: large\n\n" + std::string((3 << 19) + 7, 'b') + "\nend\n";

std::string large_header_block_that_never_ends() {
  std::string m;
  for (int i = 0; m.size() < (1 << 20) + 4096; ++i)
    m += "X-Filler-" + std::to_string(i) + ": " + std::string(300, 'f') + "\nReceived: r\n\tc\n";
  return m + "Subject: no body follows";
}

// A fresh directory tree for each test: TMPDIR for the program (tmp), the
// mailer's record, a PATH entry holding the mailer (bin), and a script
// without execute permission (plain).
class handoff : public ::testing::Test {
protected:
  test_support::temp_dir dir;
  std::string root, tmp, record, bin, mailer, plain;

  void SetUp() override {
    root = dir.path();
    tmp = root + "/tmp";
    record = root + "/record";
    bin = root + "/bin";
    mailer = bin + "/qv-test-mailer";
    plain = root + "/plain";
    for (const std::string &d : {tmp, record, bin})
      std::filesystem::create_directory(d);
    std::filesystem::create_symlink(self_path(), mailer);
    write_file(plain, "#!/bin/sh\nexit 0\n");
    chmod(plain.c_str(), 0644);
  }

  void TearDown() override {
    chmod(tmp.c_str(), 0700); // the rest goes with dir
  }

  // The environment of every run: our TMPDIR, the record, bin first in
  // PATH and root next (where "bin/qv-test-mailer" would be found if a
  // name with a slash were searched).
  std::vector<std::string> env() const {
    const char *path = std::getenv("PATH");
    return {"TMPDIR=" + tmp, std::string(record_var) + "=" + record,
            "PATH=" + bin + ":" + root + ":" + (path ? path : "/usr/bin:/bin")};
  }

  mailer_record recorded() const {
    return read_record(record);
  }

  // An empty record, for the next of several runs in one test.
  void fresh_record() const {
    std::filesystem::remove_all(record);
    std::filesystem::create_directory(record);
  }

  void expect_tmpdir_empty() const {
    std::vector<std::string> left = left_in(tmp);
    EXPECT_TRUE(left.empty()) << "left in TMPDIR:" << joined(left);
  }

  // The mailer got exactly `filtered` on a standard input that was the
  // spool: an unlinked regular file in TMPDIR, at offset 0, with no other
  // descriptor of it open. It replaced quorvenal: its parent is ours.
  void expect_delivered(const mailer_record &m, const std::string &filtered) const {
    ASSERT_TRUE(m.ran) << "the mailer did not run";
    EXPECT_EQ(test_support::escaped(m.in.substr(0, 4096)),
              test_support::escaped(filtered.substr(0, 4096)));
    EXPECT_TRUE(m.in == filtered) << "the mailer read " << m.in.size() << " bytes, expected "
                                  << filtered.size();
    EXPECT_EQ(m.facts.at("offset"), "0");
    EXPECT_EQ(m.facts.at("stdin_regular"), "1");
    EXPECT_EQ(m.facts.at("stdin_links"), "0");
    EXPECT_EQ(m.facts.at("stdin_size"), std::to_string(filtered.size()));
    EXPECT_TRUE(starts_with(m.facts.at("stdin_path"), tmp + "/")) << m.facts.at("stdin_path");
    EXPECT_EQ(m.facts.at("spool_copies"), "0");
    // As from a shell's pipe, the mailer cannot rewrite what it reads.
    EXPECT_EQ(m.facts.at("stdin_access"), "read-only");
    EXPECT_EQ(m.facts.at("stdin_pwrite"), "EBADF");
    EXPECT_EQ(m.facts.at("parent"), std::to_string(getpid()))
        << "the mailer must run in quorvenal's place, not as its child";
  }

  // The stream form's output for the same words and input.
  std::string stream_form(const std::vector<std::string> &words, const std::string &input) const {
    run_options o;
    o.args = words;
    o.env = env();
    o.input = input;
    run_result r = run_quorvenal(o);
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.err, "");
    return r.out;
  }
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// Delivery: what the mailer is given.

struct delivery_case {
  const char *name;
  std::vector<std::string> options;     // quorvenal's words before "--"
  std::vector<std::string> mailer_args; // the mailer's words after its name
  std::string input;
  input_kind in;
  std::optional<std::string> expected; // the filtered message, where spelt out
};

const std::vector<delivery_case> &delivery_cases() {
  // clang-format off
  static const std::vector<delivery_case> table = {
      {"every_option", {"-r", "-x", "list@example.org"},
       {"-oi", "-f", "list-request", "list-redist"},
       message, input_kind::pipe,
       "Subject: s\nX-Loop: list@example.org\nPrecedence: bulk\n\nReceived: in the body\n"
       "X-Loop: list@example.org\n"},
      {"no_options", {}, {},
       message, input_kind::pipe,
       "X-Loop: old@example.org\nReply-To: r\nSubject: s\nPrecedence: bulk\n\n"
       "Received: in the body\nX-Loop: list@example.org\n"},
      {"crlf_lines", {"-x", "list"}, {"list-redist"},
       "Received: a\r\n\tb\r\nX-Loop: other\r\nSubject: c\r\n\r\nbody\r\n", input_kind::pipe,
       "Subject: c\r\nX-Loop: list\r\nPrecedence: bulk\r\n\r\nbody\r\n"},
      // The mailer's words are never scanned: not for help, options, a
      // second "--" or shell operators.
      {"mailer_words_passed_on_exactly", {"-x", "list"},
       {"-h", "--help", "-r", "-x", "other", "--", "|x", ">y", ";", "", "a b", "tab\there",
        "line\nfeed", "\xff\xfe"},
       message, input_kind::pipe, std::nullopt},
      {"options_bundled", {"-rx", "list"}, {"-oi"}, message, input_kind::pipe, std::nullopt},
      {"x_loop_value_like_a_shell_operator", {"-x", ">list"}, {},
       message, input_kind::pipe, std::nullopt},
      {"empty_input", {"-x", "list"}, {}, "", input_kind::pipe, ""},
      {"header_block_that_never_ends", {"-x", "list"}, {},
       "Subject: s\nReceived: x\n\tcont\nTo: t", input_kind::pipe, "Subject: s\nTo: t"},
      {"large_header_block_that_never_ends", {"-x", "list"}, {},
       large_header_block_that_never_ends(), input_kind::pipe, std::nullopt},
      // From a pipe the body is spliced into the spool, from a file it is read.
      {"large_body_from_pipe", {"-x", "list"}, {}, large_body, input_kind::pipe, std::nullopt},
      {"large_body_from_file", {"-r"}, {}, large_body, input_kind::file, std::nullopt},
      {"large_body_from_socket", {}, {}, large_body, input_kind::socket, std::nullopt},
  };
  // clang-format on
  return table;
}

class delivery : public handoff, public ::testing::WithParamInterface<const delivery_case *> {};

// The mailer's standard input is the stream form's output for the same
// words and input, its words are exactly those after "--", and its
// standard output and error are quorvenal's.
TEST_P(delivery, mailer_gets_the_filtered_message_and_its_words) {
  const delivery_case &c = *GetParam();
  std::string filtered = stream_form(c.options, c.input);
  if (c.expected) {
    EXPECT_EQ(test_support::escaped(filtered), test_support::escaped(*c.expected));
  }

  run_options o;
  o.args = concat(concat(c.options, {"--", mailer}), c.mailer_args);
  o.env = env();
  o.input = c.input;
  o.in = c.in;
  expect_run(run_quorvenal(o), 0, mailer_says_out, mailer_says_err);
  mailer_record m = recorded();
  expect_delivered(m, filtered);
  EXPECT_EQ(m.argv, concat({mailer}, c.mailer_args));
  EXPECT_EQ(m.facts["stdout_open"], "1");
  EXPECT_EQ(m.facts["stderr_open"], "1");
  expect_tmpdir_empty();
}

INSTANTIATE_TEST_SUITE_P(handoff, delivery,
                         ::testing::ValuesIn(test_support::row_addresses(delivery_cases())),
                         test_support::row_name);

TEST_F(handoff, mailer_name_without_slash_is_searched_in_path) {
  run_options o;
  o.args = {"-x", "list", "--", "qv-test-mailer", "-oi"};
  o.env = env();
  o.input = message;
  expect_run(run_quorvenal(o), 0, mailer_says_out, mailer_says_err);
  mailer_record m = recorded();
  expect_delivered(m, stream_form({"-x", "list"}, message));
  EXPECT_EQ(m.argv, (std::vector<std::string>{"qv-test-mailer", "-oi"}));
}

// The mailer's exit status, or the signal it dies of, is what the
// transport agent sees: quorvenal is no longer there to change it.
TEST_F(handoff, mailer_exit_status_passes_through) {
  for (int status : {0, 1, 3, 75, 255}) {
    SCOPED_TRACE("mailer exits " + std::to_string(status));
    fresh_record();
    run_options o;
    o.args = {"--", mailer};
    o.env = concat(env(), {std::string(exit_var) + "=" + std::to_string(status)});
    o.input = message;
    expect_run(run_quorvenal(o), status, mailer_says_out, mailer_says_err);
    EXPECT_TRUE(recorded().ran);
  }
  fresh_record();
  run_options o;
  o.args = {"--", mailer};
  o.env = concat(env(), {std::string(signal_var) + "=" + std::to_string(SIGTERM)});
  o.input = message;
  expect_run(run_quorvenal(o), test_support::killed_by(SIGTERM), mailer_says_out, mailer_says_err);
  EXPECT_TRUE(recorded().ran);
}

// Standard output as the transport agent gave it: a pipe, a file, or
// closed, which the spool must not fill.
TEST_F(handoff, mailer_standard_output_is_quorvenals) {
  for (output_kind out : {output_kind::pipe, output_kind::file, output_kind::closed}) {
    SCOPED_TRACE("stdout kind " + std::to_string(int(out)));
    fresh_record();
    run_options o;
    o.args = {"-x", "list", "--", mailer};
    o.env = env();
    o.input = message;
    o.out = out;
    expect_run(run_quorvenal(o), 0, out == output_kind::closed ? "" : mailer_says_out,
               mailer_says_err);
    mailer_record m = recorded();
    expect_delivered(m, stream_form({"-x", "list"}, message));
    EXPECT_EQ(m.facts["stdout_open"], out == output_kind::closed ? "0" : "1");
  }
}

// ---------------------------------------------------------------------------
// Failures before the mailer starts: one line, status 75, nothing handed on.

// How the program is started for a row: as it is, or behind a command that
// makes the temporary file fail.
enum class launcher {
  direct,
  file_size_limit,      // RLIMIT_FSIZE of 64 KiB, SIGXFSZ ignored: writes fail with EFBIG
  without_dac_override, // as root: without the capability that ignores file modes
  tiny_tmpfs,           // as root: a 16 KiB tmpfs on TMPDIR in a private mount namespace
  descriptor_limit,     // RLIMIT_NOFILE such that the spool is the last descriptor to be had
};

// What a row needs besides its words, environment and input.
struct failure_setup {
  launcher launch = launcher::direct;
  bool preload = false;         // needs the refuse_alloc library
  bool tmpdir_readonly = false; // TMPDIR mode 0555
};

struct failure_case {
  const char *name;
  std::vector<std::string> words; // "{mailer}", "{root}" stand for the test's paths
  std::vector<std::string> env;   // added to the test's, with the same stand-ins
  std::string input;
  input_kind in;
  std::string message; // after "<name>: ", with the same stand-ins
  failure_setup setup = {};
};

const std::string long_value(777, 'q'); // its copy is the only allocation of 778 bytes

const std::vector<failure_case> &failure_cases() {
  // clang-format off
  static const std::vector<failure_case> table = {
      {"no_mailer_after_dash_dash", {"--"}, {},
       message, input_kind::pipe, "no mailer after \"--\""},
      {"no_mailer_after_options_and_dash_dash", {"-r", "-x", "list", "--"}, {},
       message, input_kind::pipe, "no mailer after \"--\""},
      {"mailer_missing", {"-x", "list", "--", "/nonexistent/qv-test-mailer", "-oi"}, {},
       message, input_kind::pipe,
       "cannot run the mailer /nonexistent/qv-test-mailer: " + reason(ENOENT)},
      {"mailer_not_in_path", {"--", "qv-no-such-mailer"}, {},
       message, input_kind::pipe, "cannot run the mailer qv-no-such-mailer: " + reason(ENOENT)},
      // A name with a slash is a path, never looked up in PATH (which holds
      // {root}, where bin/qv-test-mailer is).
      {"mailer_name_with_slash_not_searched", {"--", "bin/qv-test-mailer"}, {},
       message, input_kind::pipe, "cannot run the mailer bin/qv-test-mailer: " + reason(ENOENT)},
      // After "--" even -h is the mailer's: no help screen.
      {"mailer_named_dash_h", {"--", "-h"}, {},
       message, input_kind::pipe, "cannot run the mailer -h: " + reason(ENOENT)},
      {"mailer_name_empty", {"--", ""}, {},
       message, input_kind::pipe, "cannot run the mailer : " + reason(ENOENT)},
      {"mailer_not_executable", {"--", "{root}/plain"}, {},
       message, input_kind::pipe, "cannot run the mailer {root}/plain: " + reason(EACCES)},
      {"mailer_is_a_directory", {"--", "{root}/bin"}, {},
       message, input_kind::pipe, "cannot run the mailer {root}/bin: " + reason(EACCES)},
      {"tmpdir_missing", {"--", "{mailer}"}, {"TMPDIR={root}/missing"},
       message, input_kind::pipe,
       "open() of a temporary file in {root}/missing failed: " + reason(ENOENT)},
      {"tmpdir_a_file", {"--", "{mailer}"}, {"TMPDIR={root}/plain"},
       message, input_kind::pipe,
       "open() of a temporary file in {root}/plain failed: " + reason(ENOTDIR)},
      {"tmpdir_not_writable", {"-x", "list", "--", "{mailer}"}, {},
       message, input_kind::pipe,
       "open() of a temporary file in {root}/tmp failed: " + reason(EACCES),
       {.launch = launcher::without_dac_override, .tmpdir_readonly = true}},
      {"spool_write_file_too_large", {"-x", "list", "--", "{mailer}"}, {},
       large_body, input_kind::pipe, "write() to the temporary file failed: " + reason(EFBIG),
       {.launch = launcher::file_size_limit}},
      {"spool_write_file_too_large_body_read", {"--", "{mailer}"}, {},
       large_body, input_kind::file, "write() to the temporary file failed: " + reason(EFBIG),
       {.launch = launcher::file_size_limit}},
      {"spool_write_no_space", {"-x", "list", "--", "{mailer}"}, {},
       large_body, input_kind::pipe, "write() to the temporary file failed: " + reason(ENOSPC),
       {.launch = launcher::tiny_tmpfs}},
      {"spool_not_opened_for_reading", {"-x", "list", "--", "{mailer}"}, {},
       message, input_kind::file,
       "open() of the temporary file for reading failed: " + reason(EMFILE),
       {.launch = launcher::descriptor_limit}},
      {"stdin_closed", {"-x", "list", "--", "{mailer}"}, {},
       "", input_kind::closed, "read() failed: " + reason(EBADF)},
      {"stdin_a_directory", {"-x", "list", "--", "{mailer}"}, {},
       "/", input_kind::path, "read() failed: " + reason(EISDIR)},
      {"read_error_at_once", {"-x", "list", "--", "{mailer}"}, {"FAIL_READ_AFTER=0"},
       message, input_kind::pipe, "read() failed: " + reason(EIO), {.preload = true}},
      {"read_error_in_header_block", {"-x", "list", "--", "{mailer}"}, {"FAIL_READ_AFTER=40"},
       message, input_kind::pipe, "read() failed: " + reason(EIO), {.preload = true}},
      // From a file the body is read, not spliced, so the library sees it.
      {"read_error_in_body", {"-x", "list", "--", "{mailer}"}, {"FAIL_READ_AFTER=300000"},
       large_body, input_kind::file, "read() failed: " + reason(EIO), {.preload = true}},
      {"refused_x_loop_copy", {"-x", long_value, "--", "{mailer}"}, {"REFUSE_ALLOC_SIZE=778"},
       message, input_kind::pipe, "malloc() failed!", {.preload = true}},
      {"refused_input_buffer", {"-x", "list", "--", "{mailer}"},
       {"REFUSE_ALLOC_SIZE=" + std::to_string(INBUFSIZE)},
       message, input_kind::pipe, "malloc(INBUFSIZE) failed!", {.preload = true}},
  };
  // clang-format on
  return table;
}

class failure : public handoff, public ::testing::WithParamInterface<const failure_case *> {
protected:
  std::string filled_in(std::string s) const {
    for (auto [from, to] : {std::pair<std::string, std::string>{"{mailer}", mailer},
                            std::pair<std::string, std::string>{"{root}", root}})
      for (std::size_t at; (at = s.find(from)) != std::string::npos;)
        s.replace(at, from.size(), to);
    return s;
  }
  std::vector<std::string> filled_in(const std::vector<std::string> &v) const {
    std::vector<std::string> out;
    for (const std::string &s : v)
      out.push_back(filled_in(s));
    return out;
  }

  // The words that start the program behind the row's launcher; empty
  // for none. Sets why_not when this machine cannot do it.
  std::vector<std::string> launcher_words(launcher l, std::string &why_not) const {
    switch (l) {
    case launcher::direct:
      return {};
    case launcher::file_size_limit:
      return {find_program("bash"), "-c", "ulimit -f 64 && trap '' XFSZ && exec \"$@\"", "bash"};
    case launcher::descriptor_limit:
      if (wrapped()) {
        why_not = "QUORVENAL_TEST_WRAPPER is set: valgrind needs descriptors of its own";
        return {};
      }
      // Descriptors inherited open (from ctest, say) stay open; the
      // lowest free one is the last below the limit.
      return {find_program("bash"), "-c",
              "n=3; while [ -e /proc/$$/fd/$n ]; do n=$((n + 1)); done; "
              "ulimit -n $((n + 1)) && exec \"$@\"",
              "bash"};
    case launcher::without_dac_override: {
      if (geteuid() != 0)
        return {}; // the directory's mode alone refuses us
      std::string setpriv = find_program("setpriv");
      if (setpriv.empty()) {
        why_not = "setpriv (util-linux) is needed to run as root without CAP_DAC_OVERRIDE";
        return {};
      }
      return {setpriv, "--bounding-set=-dac_override,-dac_read_search"};
    }
    case launcher::tiny_tmpfs: {
      if (geteuid() != 0) {
        why_not = "a tmpfs in a private mount namespace needs root";
        return {};
      }
      std::string unshare = find_program("unshare");
      if (unshare.empty()) {
        why_not = "unshare (util-linux) is needed for a private mount namespace";
        return {};
      }
      return {unshare,
              "--mount",
              "--propagation",
              "private",
              find_program("bash"),
              "-c",
              "mount -t tmpfs -o size=16k qv-spool \"$TMPDIR\" || exit 99; exec \"$@\"",
              "bash"};
    }
    }
    return {};
  }

  // Runs the launcher with `true` in place of the program: whether this
  // machine lets it do its part.
  std::string launcher_refused(const std::vector<std::string> &launch) const {
    if (launch.empty())
      return "";
    run_options o;
    o.args = std::vector<std::string>(launch.begin() + 1, launch.end());
    o.args.push_back(find_program("true"));
    o.env = env();
    o.use_wrapper = false;
    run_result r = test_support::run_program(launch[0], o);
    if (r.exited && r.status == 0)
      return "";
    return "this machine refuses " + launch[0] + ": " + describe(r);
  }
};

TEST_P(failure, one_line_status_75_and_the_mailer_not_run) {
  const failure_case &c = *GetParam();
  if (c.setup.preload)
    SKIP_WITHOUT_PRELOAD();
  bool breaks_tmpdir = c.setup.tmpdir_readonly;
  for (const std::string &e : c.env)
    breaks_tmpdir = breaks_tmpdir || starts_with(e, "TMPDIR=");
  if (breaks_tmpdir && wrapped())
    GTEST_SKIP() << "QUORVENAL_TEST_WRAPPER is set: valgrind cannot start without a usable TMPDIR";
  std::string why_not;
  std::vector<std::string> launch = launcher_words(c.setup.launch, why_not);
  if (!why_not.empty())
    GTEST_SKIP() << why_not;
  if (std::string refused = launcher_refused(launch); !refused.empty())
    GTEST_SKIP() << refused;
  if (c.setup.tmpdir_readonly) {
    ASSERT_EQ(chmod(tmp.c_str(), 0555), 0);
  }

  run_options o;
  o.env = concat(env(), filled_in(c.env)); // the row's entries replace the test's
  if (c.setup.preload)
    o.env.push_back(std::string("LD_PRELOAD=") + test_support::refuse_alloc_path());
  // LeakSanitizer needs descriptors of its own at exit, which this row
  // leaves none of; the other checks of a sanitizer build stay.
  if (c.setup.launch == launcher::descriptor_limit && test_support::sanitizer_build())
    o.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  o.input = c.input;
  o.in = c.in;
  o.in_path = c.input;
  run_result r;
  std::string name;
  if (launch.empty()) {
    o.argv0 = "./lists/../bin/quorvenal";
    o.args = filled_in(c.words);
    r = run_quorvenal(o);
    name = r.invocation_name;
  } else {
    // The wrapper's words, if any, go behind the launcher's.
    o.args = concat(std::vector<std::string>(launch.begin() + 1, launch.end()),
                    test_support::wrapper_words());
    o.args = concat(concat(o.args, {test_support::quorvenal_path()}), filled_in(c.words));
    o.use_wrapper = false;
    r = test_support::run_program(launch[0], o);
    name = test_support::quorvenal_path();
  }
  expect_run(r, STATUS_TEMPFAIL, "", name + ": " + filled_in(c.message) + "\n");
  EXPECT_FALSE(recorded().ran) << "the mailer ran";
  expect_tmpdir_empty();
}

INSTANTIATE_TEST_SUITE_P(handoff, failure,
                         ::testing::ValuesIn(test_support::row_addresses(failure_cases())),
                         test_support::row_name);

// ---------------------------------------------------------------------------
// Mail loops: our own X-Loop value in the header block.

// A looping message is dropped; any other is delivered.
enum class verdict { dropped, delivered };

struct loop_case {
  const char *name;
  std::vector<std::string> options;
  std::string input;
  input_kind in;
  verdict expected;
};

std::string headers_then(const std::string &last_header, std::size_t filler) {
  std::string m;
  for (int i = 0; m.size() < filler; ++i)
    m += "X-Filler-" + std::to_string(i) + ": " + std::string(200, 'f') + "\n";
  return m + last_header + "Subject: s\n\n" + std::string(300000, 'b') + "\n";
}

const std::vector<loop_case> &loop_cases() {
  // clang-format off
  static const std::vector<loop_case> table = {
      {"own_value_in_other_case_with_white_space", {"-x", "list@example.org"},
       "Received: r\nX-Loop:  List@Example.ORG \t\nSubject: s\n\nbody\n", input_kind::pipe,
       verdict::dropped},
      {"own_value_folded_crlf", {"-r", "-x", "list@example.org"},
       "Subject: s\r\nX-Loop:\r\n\tlist@example.org\r\n\r\nbody\r\n", input_kind::pipe,
       verdict::dropped},
      {"own_value_among_others", {"-x", "list@example.org"},
       "X-Loop: other@example.org\nX-Loop: list@example.org\nX-Loop: third\n\nbody\n",
       input_kind::pipe, verdict::dropped},
      {"own_value_after_a_large_header_block", {"-x", "list@example.org"},
       headers_then("X-Loop: list@example.org\n", 300000), input_kind::pipe, verdict::dropped},
      {"own_value_in_a_header_block_that_never_ends", {"-x", "list@example.org"},
       "Subject: s\nX-Loop: list@example.org", input_kind::pipe, verdict::dropped},
      {"other_value", {"-x", "list@example.org"}, message, input_kind::pipe, verdict::delivered},
      {"own_value_only_in_the_body", {"-x", "list@example.org"},
       headers_then("X-Loop: other\n", 300000) + "X-Loop: list@example.org\n", input_kind::pipe,
       verdict::delivered},
      {"own_value_in_x_loop_check", {"-x", "list@example.org"},
       "X-Loop-Check: list@example.org\nSubject: s\n\nbody\n", input_kind::file,
       verdict::delivered},
      {"no_x_loop_option", {"-r"},
       "X-Loop: list@example.org\nSubject: s\n\nbody\n", input_kind::pipe, verdict::delivered},
  };
  // clang-format on
  return table;
}

class loops : public handoff, public ::testing::WithParamInterface<const loop_case *> {};

// A looping message is dropped with status 0 and one line, the mailer
// never runs; any other is delivered as the stream form would write it.
TEST_P(loops, dropped_or_delivered) {
  const loop_case &c = *GetParam();
  std::string filtered = stream_form(c.options, c.input);
  run_options o;
  o.args = concat(c.options, {"--", mailer});
  o.env = env();
  o.input = c.input;
  o.in = c.in;
  run_result r = run_quorvenal(o);
  mailer_record m = recorded();
  if (c.expected == verdict::dropped) {
    expect_run(r, 0, "",
               r.invocation_name +
                   ": message dropped as a mail loop: it already carries \"X-Loop: " +
                   c.options.back() + "\"\n");
    EXPECT_FALSE(m.ran) << "the mailer ran";
  } else {
    expect_run(r, 0, mailer_says_out, mailer_says_err);
    expect_delivered(m, filtered);
  }
  expect_tmpdir_empty();
}

INSTANTIATE_TEST_SUITE_P(handoff, loops,
                         ::testing::ValuesIn(test_support::row_addresses(loop_cases())),
                         test_support::row_name);

// Without "--" there is no loop watch: the stream form passes a message
// carrying our own X-Loop on, with the header replaced, as it always has.
TEST_F(handoff, stream_form_passes_a_looping_message_on) {
  run_options o;
  o.args = {"-x", "list@example.org"};
  o.env = env();
  o.input = "X-Loop: list@example.org\nSubject: s\n\nbody\n";
  expect_run(run_quorvenal(o), 0,
             "Subject: s\nX-Loop: list@example.org\nPrecedence: bulk\n\nbody\n", "");
}

// ---------------------------------------------------------------------------
// Runs on descriptors of the test's own choosing: standard error closed, a
// process killed while it waits for input.

// The standard descriptors that a run starts with closed.
struct closed_fds {
  bool in = false, out = false, err = false;
};

class handoff_closed : public handoff {
protected:
  // Runs the hand-off with the given standard descriptors closed, and
  // the others on memory files.
  void check(const closed_fds &w) {
    SCOPED_TRACE(std::string("closed:") + (w.in ? " 0" : "") + (w.out ? " 1" : "") +
                 (w.err ? " 2" : ""));
    fresh_record();
    const std::string filtered = stream_form({"-x", "list"}, message);
    run_options o;
    o.args = {"-x", "list", "--", mailer};
    o.env = env();
    o.in = w.in ? input_kind::closed : input_kind::file;
    o.input = message;
    o.out = w.out ? output_kind::closed : output_kind::file;
    o.err = w.err ? error_kind::closed : error_kind::captured;
    run_result r = run_quorvenal(o);
    ASSERT_TRUE(r.exited) << describe(r);
    mailer_record m = recorded();
    if (w.in) {
      EXPECT_EQ(r.status, STATUS_TEMPFAIL);
      EXPECT_FALSE(m.ran) << "the mailer ran with " << m.in.size() << " bytes of input";
      EXPECT_EQ(r.err, w.err ? "" : test_support::failure_line(r.invocation_name, "read()", EBADF));
    } else {
      EXPECT_EQ(r.status, 0);
      expect_delivered(m, filtered);
      EXPECT_EQ(m.facts["stdout_open"], w.out ? "0" : "1");
      EXPECT_EQ(m.facts["stderr_open"], w.err ? "0" : "1");
      EXPECT_EQ(r.out, w.out ? "" : mailer_says_out);
      EXPECT_EQ(r.err, w.err ? "" : mailer_says_err);
    }
    EXPECT_EQ(r.out.find("Subject"), std::string::npos) << "the message went to stdout";
    expect_tmpdir_empty();
  }
};

// With 0, 1 or 2 closed the spool would be opened as that descriptor.
// As standard input it would be read as the posting (empty, so the mailer
// would get nothing); as standard output or error the mailer would get it
// there. Standard input closed is a read failure; the others stay closed.
TEST_F(handoff_closed, spool_never_takes_0_or_1) {
  check({.in = true});
  check({.out = true});
  check({.in = true, .out = true});
}

TEST_F(handoff_closed, spool_never_takes_2) {
  if (wrapped())
    GTEST_SKIP() << "QUORVENAL_TEST_WRAPPER is set: valgrind does not start with descriptor 2 "
                    "closed";
  check({.in = true, .out = true, .err = true});
  check({.in = true, .err = true});
  check({.err = true});
  check({.out = true, .err = true});
}

// Ends a started run that a failed assertion left behind.
struct child_guard {
  test_support::started_run run;
  ~child_guard() {
    if (run.pid > 0) {
      kill(run.pid, SIGKILL);
      waitpid(run.pid, nullptr, 0);
    }
    if (run.err_fd >= 0)
      close(run.err_fd);
  }
  // The run, for wait_for; no longer the guard's.
  test_support::started_run release() {
    test_support::started_run r = run;
    run.pid = run.err_fd = -1;
    return r;
  }
};

// Whether the file system of dir makes unnamed files; where it does not,
// the spool has a name until it is unlinked.
bool makes_unnamed_files(const std::string &dir) {
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}

// Killed with SIGKILL while it waits for the rest of the message, with
// much of it already in the spool: the spool never had a name in TMPDIR,
// so nothing is left there, and the mailer never ran.
TEST_F(handoff, nothing_left_in_tmpdir_after_sigkill) {
  bool unnamed = makes_unnamed_files(tmp);
  // Every name that appears in TMPDIR, however briefly.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, tmp.c_str(), IN_CREATE | IN_MOVED_TO), 0);

  test_support::pipe_ends p = test_support::make_pipe();
  // A one-page pipe: once a write of much more returns, quorvenal has
  // taken all but a page of it.
  ASSERT_GE(fcntl(p.write.get(), F_SETPIPE_SZ, 4096), 0);
  // Standard output and error both go to one memory file.
  test_support::unique_fd said = test_support::make_memfd("said");
  run_options o;
  o.args = {"-x", "list", "--", mailer};
  o.env = env();
  o.err = error_kind::given;
  o.err_fd = said.get();
  child_guard child{test_support::start_quorvenal(p.read.get(), said.get(), o)};
  const pid_t pid = child.run.pid;
  p.read.reset();
  const std::string part = "Received: r\nSubject: s\n\n" + std::string(1 << 20, 'b');
  ASSERT_TRUE(test_support::write_all(p.write.get(), part)) << "quorvenal stopped reading";

  // The spool: open in the process, unlinked, not in the directory.
  std::string spool;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string &fd : entries(fd_dir)) {
    std::string target = link_target(fd_dir + "/" + fd);
    if (starts_with(target, tmp + "/") && !valgrinds_own(target.substr(tmp.size() + 1)))
      spool = fd_dir + "/" + fd;
  }
  ASSERT_FALSE(spool.empty()) << "no descriptor of a file in TMPDIR";
  struct stat st {};
  ASSERT_EQ(stat(spool.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_nlink, 0u) << link_target(spool);
  EXPECT_GT(st.st_size, 0) << "nothing was in the spool yet";
  std::vector<std::string> listed = left_in(tmp);
  EXPECT_TRUE(listed.empty()) << "in TMPDIR while it runs:" << joined(listed);

  ASSERT_EQ(kill(pid, SIGKILL), 0);
  run_result r = test_support::wait_for(child.release());
  p.write.reset();
  EXPECT_FALSE(r.exited) << describe(r);
  EXPECT_EQ(r.signal, SIGKILL) << describe(r);
  expect_tmpdir_empty();
  EXPECT_FALSE(recorded().ran);
  EXPECT_EQ(test_support::file_contents(said.get()), "");

  std::vector<std::string> named;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;)
    for (char *at = buf; at < buf + n;) {
      auto *e = reinterpret_cast<inotify_event *>(at);
      std::string name = e->len ? e->name : "";
      if (!valgrinds_own(name))
        named.push_back(name);
      at += sizeof(inotify_event) + e->len;
    }
  close(watch);
  if (unnamed) {
    EXPECT_TRUE(named.empty()) << "names made in TMPDIR:" << joined(named);
  }
}

// ---------------------------------------------------------------------------
// The state quorvenal is started in: a file size limit, SIGPIPE and
// SIGXFSZ at their defaults or ignored, blocked signals. The spool and a
// standard error that nobody reads must not kill it, and the mailer must
// start in the state quorvenal was given.

const rlim_t below_the_posting = 64 << 10;

// A message of large_body's size that carries the list's own X-Loop.
const std::string looping = "X-Loop: list\n" + large_body;

// Under a file size limit smaller than the posting, with SIGXFSZ at its
// default (systemd's LimitFSIZE=, a ulimit in the transport agent's
// service), the spool's write fails with EFBIG instead of the process
// dying of SIGXFSZ: the posting is deferred, the mailer not run. The body
// is spliced from the pipe and read from the file.
TEST_F(handoff, file_size_limit_below_the_posting_defers_it) {
  for (input_kind kind : {input_kind::pipe, input_kind::file}) {
    SCOPED_TRACE(kind == input_kind::pipe ? "from a pipe" : "from a file");
    run_options o;
    o.args = {"-x", "list", "--", mailer};
    o.env = env();
    o.in = kind;
    o.input = large_body;
    o.file_size_limit = below_the_posting;
    run_result r = run_quorvenal(o);
    expect_run(
        r, STATUS_TEMPFAIL, "",
        test_support::failure_line(r.invocation_name, "write() to the temporary file", EFBIG));
    EXPECT_FALSE(recorded().ran) << "the mailer ran";
    expect_tmpdir_empty();
  }
}

struct unread_stderr_case {
  const char *name;
  std::vector<std::string> words; // "{mailer}" stands for the recording mailer
  const std::string *input;
  rlim_t file_size_limit;
  int status;
};

// A standard error that nobody reads, with SIGPIPE at its default: the
// line that says why is lost, the status is not.
TEST_F(handoff, standard_error_without_a_reader_changes_no_status) {
  for (const unread_stderr_case &c : {
           unread_stderr_case{"mailer_missing",
                              {"-x", "list", "--", "/nonexistent/qv-test-mailer"},
                              &message,
                              RLIM_INFINITY,
                              STATUS_TEMPFAIL},
           unread_stderr_case{"spool_over_the_file_size_limit",
                              {"-x", "list", "--", "{mailer}"},
                              &large_body,
                              below_the_posting,
                              STATUS_TEMPFAIL},
           unread_stderr_case{
               "dropped_as_a_loop", {"-x", "list", "--", "{mailer}"}, &looping, RLIM_INFINITY, 0},
           // Refused lines, in both forms, and a line with nothing after "--".
           unread_stderr_case{
               "word_refused", {"-q", "--", "{mailer}"}, &message, RLIM_INFINITY, STATUS_TEMPFAIL},
           unread_stderr_case{"stream_form_command_refused",
                              {"-x", "list", "/usr/sbin/sendmail"},
                              &message,
                              RLIM_INFINITY,
                              STATUS_TEMPFAIL},
           unread_stderr_case{
               "no_mailer", {"-x", "list", "--"}, &message, RLIM_INFINITY, STATUS_TEMPFAIL},
       }) {
    SCOPED_TRACE(c.name);
    run_options o;
    o.args = c.words;
    std::replace(o.args.begin(), o.args.end(), std::string("{mailer}"), mailer);
    o.env = env();
    o.in = input_kind::file;
    o.input = *c.input;
    o.out = output_kind::file;
    test_support::unique_fd no_reader = std::move(test_support::make_pipe().write);
    o.err = error_kind::given;
    o.err_fd = no_reader.get();
    o.file_size_limit = c.file_size_limit;
    run_result r = run_quorvenal(o);
    EXPECT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(recorded().ran) << "the mailer ran";
    expect_tmpdir_empty();
  }
}

// The mailer starts with SIGPIPE's and SIGXFSZ's dispositions and the
// blocked signals as quorvenal was given them, whatever quorvenal did
// with them while it spooled.
TEST_F(handoff, mailer_starts_with_the_signal_state_quorvenal_was_given) {
  auto listed = [](const std::vector<int> &sigs) {
    std::string s;
    for (int sig = 1; sig < NSIG; ++sig)
      if (std::find(sigs.begin(), sigs.end(), sig) != sigs.end())
        s += std::to_string(sig) + ",";
    return s;
  };
  struct state {
    bool sigpipe_ignored, sigxfsz_ignored;
    std::vector<int> blocked;
  };
  const std::string filtered = stream_form({"-x", "list"}, large_body);
  for (const state &st : {
           state{false, false, {}},
           state{true, true, {SIGUSR1}},
           state{false, true, {SIGPIPE, SIGXFSZ, SIGUSR1}},
           state{true, false, {SIGTERM, SIGCHLD}},
       }) {
    SCOPED_TRACE(std::string("SIGPIPE ") + (st.sigpipe_ignored ? "ignored" : "default") +
                 ", SIGXFSZ " + (st.sigxfsz_ignored ? "ignored" : "default") + ", blocked " +
                 listed(st.blocked));
    fresh_record();
    run_options o;
    o.args = {"-x", "list", "--", mailer};
    o.env = env();
    o.in = input_kind::file;
    o.input = large_body;
    o.ignore_sigpipe = st.sigpipe_ignored;
    o.ignore_sigxfsz = st.sigxfsz_ignored;
    o.blocked_signals = st.blocked;
    run_result r = run_quorvenal(o);
    expect_run(r, 0, mailer_says_out, mailer_says_err);
    mailer_record m = recorded();
    expect_delivered(m, filtered);
    EXPECT_EQ(m.facts["sigpipe"], st.sigpipe_ignored ? "ignored" : "default");
    EXPECT_EQ(m.facts["sigxfsz"], st.sigxfsz_ignored ? "ignored" : "default");
    EXPECT_EQ(m.facts["blocked"], listed(st.blocked));
  }
}

// Without /proc the spool cannot be opened anew for reading: the mailer
// gets the descriptor it was written through, at offset 0, and the whole
// message. As root, /proc is covered in a private mount namespace.
TEST_F(handoff, without_proc_the_mailer_reads_the_spool_it_was_written_through) {
  if (geteuid() != 0)
    GTEST_SKIP() << "covering /proc in a private mount namespace needs root";
  if (wrapped())
    GTEST_SKIP() << "QUORVENAL_TEST_WRAPPER is set: valgrind needs /proc";
  std::string unshare = find_program("unshare");
  if (unshare.empty())
    GTEST_SKIP() << "unshare (util-linux) is needed for a private mount namespace";
  run_options o;
  o.args = {"--mount", "--propagation",
            "private", find_program("bash"),
            "-c",      "mount -t tmpfs -o size=4k no-proc /proc || exit 99; exec \"$@\"",
            "bash",    test_support::quorvenal_path(),
            "-x",      "list",
            "--",      mailer};
  o.env = env();
  o.input = large_body;
  o.use_wrapper = false;
  run_result r = test_support::run_program(unshare, o);
  EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
  mailer_record m = recorded();
  ASSERT_TRUE(m.ran) << "the mailer did not run";
  EXPECT_TRUE(m.in == stream_form({"-x", "list"}, large_body))
      << "the mailer read " << m.in.size() << " bytes";
  EXPECT_EQ(m.facts.at("offset"), "0");
  EXPECT_EQ(m.facts.at("stdin_regular"), "1");
  EXPECT_EQ(m.facts.at("stdin_links"), "0");
  EXPECT_EQ(m.facts.at("stdin_access"), "read-write");
  expect_tmpdir_empty();
}

// On a file system that reports a failed write only when the file is
// closed (NFS, FUSE), the spool's close is the last word on it: the
// posting is deferred, not handed on with whatever reached the disk.
TEST_F(handoff, spool_whose_close_fails_defers_the_posting) {
  if (wrapped())
    GTEST_SKIP() << "QUORVENAL_TEST_WRAPPER is set: valgrind keeps its files in TMPDIR";
  test_support::fuse_mount fs;
  SKIP_WITHOUT_FUSE(fs);
  std::ofstream(fs.path("created-flush-errno-" + std::to_string(EIO))).close();
  run_options o;
  o.argv0 = "quorvenal";
  o.args = {"-x", "list", "--", mailer};
  o.env = concat(env(), {"TMPDIR=" + fs.dir()});
  o.input = message;
  expect_run(run_quorvenal(o), STATUS_TEMPFAIL, "",
             "quorvenal: write() to the temporary file failed: " + reason(EIO) + "\n");
  EXPECT_FALSE(recorded().ran) << "the mailer ran";
}

} // namespace

// The same binary is the recording mailer when its record is asked for.
int main(int argc, char **argv) {
  if (const char *dir = std::getenv(record_var))
    act_as_mailer(dir, argc, argv);
  // A run that dies early must fail its test, not end the feeding test.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
