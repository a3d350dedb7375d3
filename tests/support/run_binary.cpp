#include "run_binary.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace test_support {

namespace {

[[noreturn]] void setup_failed(const char *what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A command word as execve(2) needs it: a name without a slash is looked
// up in PATH.
std::string resolve_in_path(const std::string &word) {
  if (word.find('/') != std::string::npos)
    return word;
  std::string found = find_program(word);
  return found.empty() ? word : found;
}

std::string variable_name(const std::string &entry) {
  return entry.substr(0, entry.find('='));
}

// The inherited environment with the entries of extra in place of those
// of the same name, and of the entries of extra the last of each name.
std::vector<std::string> child_environment(const std::vector<std::string> &extra) {
  auto replaced_in = [&](const std::string &entry, std::vector<std::string>::const_iterator from) {
    return std::any_of(from, extra.end(), [&](const std::string &later) {
      return variable_name(later) == variable_name(entry);
    });
  };
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e)
    if (!replaced_in(*e, extra.begin()))
      env.push_back(*e);
  for (auto x = extra.begin(); x != extra.end(); ++x)
    if (!replaced_in(*x, x + 1))
      env.push_back(*x);
  return env;
}

std::vector<char *> pointers(std::vector<std::string> &words) {
  std::vector<char *> p;
  for (std::string &w : words)
    p.push_back(w.data());
  p.push_back(nullptr);
  return p;
}

// Starts exec_path with the words and environment on the given standard
// input, output and error (-1: closed); each is above 2, as the test's own
// descriptors are. Returns once the program runs;
// throws when it cannot be started.
pid_t spawn(const std::string &exec_path, std::vector<std::string> words,
            std::vector<std::string> env, int in_fd, int out_fd, int err_fd,
            const run_options &state) {
  std::vector<char *> argv = pointers(words);
  std::vector<char *> envp = pointers(env);
  pipe_ends exec_errno_pipe = make_pipe(); // carries errno when exec fails
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig : state.blocked_signals)
    sigaddset(&blocked, sig);
  const rlimit file_size{state.file_size_limit, state.file_size_limit};
  // The program's failing runs say so in the mail log, as real ones do.
  // On a machine whose syslog daemon listens at /dev/log (a list admin's
  // server), that is not the tests' to write to: as root, the child gets
  // a mount namespace of its own where /dev/log is /dev/null. Tests that
  // read the log give it a socket of their own (log_socket.hpp).
  struct stat dev_log;
  const bool quiet_log = geteuid() == 0 && stat("/dev/log", &dev_log) == 0;

  pid_t pid = fork();
  if (pid < 0)
    setup_failed("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (quiet_log && unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
      (void)mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    signal(SIGPIPE, state.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    signal(SIGXFSZ, state.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
    if (state.file_size_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &file_size) != 0) {
      int e = errno;
      (void)!write(exec_errno_pipe.write.get(), &e, sizeof e);
      _exit(127);
    }
    if (in_fd >= 0)
      dup2(in_fd, 0);
    else
      close(0);
    if (out_fd >= 0)
      dup2(out_fd, 1);
    else
      close(1);
    if (err_fd >= 0)
      dup2(err_fd, 2);
    else
      close(2);
    execve(exec_path.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!write(exec_errno_pipe.write.get(), &e, sizeof e);
    _exit(127);
  }
  exec_errno_pipe.write.reset();
  int exec_errno = 0;
  if (read(exec_errno_pipe.read.get(), &exec_errno, sizeof exec_errno) == sizeof exec_errno) {
    waitpid(pid, nullptr, 0);
    errno = exec_errno;
    setup_failed(exec_path.c_str());
  }
  return pid;
}

// Waits for pid and fills in how it ended.
void wait_into(pid_t pid, run_result &result) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0)
    if (errno != EINTR)
      setup_failed("waitpid");
  result.exited = WIFEXITED(wstatus);
  if (result.exited)
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.signal = WTERMSIG(wstatus);
}

// The command words for program: behind the wrapper's when one is set.
std::vector<std::string> command_words(const std::string &program, bool use_wrapper,
                                       std::string &exec_path) {
  std::vector<std::string> words;
  if (use_wrapper)
    words = wrapper_words();
  exec_path = words.empty() ? program : resolve_in_path(words[0]);
  words.push_back(program);
  return words;
}

} // namespace

run_result run_quorvenal(const run_options &options) {
  return run_program(quorvenal_path(), options);
}

const char *quorvenal_path() {
  return QUORVENAL_BINARY;
}
const char *refuse_alloc_path() {
  return REFUSE_ALLOC_LIBRARY;
}

std::vector<std::string> private_dns(const std::string &zone_file, const std::string &query_log) {
  return {QUORVENAL_WITH_DNS, zone_file, query_log, "--"};
}

std::string private_dns_skipped(const run_result &r) {
  if (!r.exited || r.status != 77)
    return "";
  std::size_t at = r.err.find("SKIP: ");
  return at == std::string::npos ? "with_dns skipped"
                                 : r.err.substr(at + 6, r.err.find('\n', at) - at - 6);
}

std::string test_zone(const std::string &name) {
  return std::string(QUORVENAL_TEST_ZONES) + "/" + name;
}

std::string find_program(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
      return dir + "/" + name;
  return "";
}

std::vector<std::string> wrapper_words() {
  std::vector<std::string> words;
  const char *w = std::getenv("QUORVENAL_TEST_WRAPPER");
  std::stringstream in(w ? w : "");
  std::string word;
  while (in >> word)
    words.push_back(word);
  return words;
}

bool sanitizer_build() {
#if QUORVENAL_SANITIZED
  return true;
#else
  return false;
#endif
}

const char *preload_unavailable() {
  if (!wrapper_words().empty())
    return "QUORVENAL_TEST_WRAPPER is set: LD_PRELOAD would reach the wrapper, not the program";
  if (sanitizer_build())
    return "sanitizer build: its runtime owns malloc and must come first in the process";
  return nullptr;
}

std::vector<std::string> refuse_alloc_env(std::size_t size) {
  return {std::string("LD_PRELOAD=") + refuse_alloc_path(),
          "REFUSE_ALLOC_SIZE=" + std::to_string(size)};
}

std::vector<std::string> fail_read_env(std::size_t bytes) {
  return {std::string("LD_PRELOAD=") + refuse_alloc_path(),
          "FAIL_READ_AFTER=" + std::to_string(bytes)};
}

namespace {

// Bytes escaped, the first 2 KiB of them when there are more.
std::string shown(const std::string &bytes) {
  constexpr std::size_t most = 2048;
  std::string s = "\"";
  s += escaped(bytes.substr(0, most));
  s += '"';
  if (bytes.size() > most)
    s += "... (" + std::to_string(bytes.size()) + " bytes)";
  return s;
}

} // namespace

std::string describe(const run_result &r) {
  std::string s = r.exited ? "exit status " + std::to_string(r.status)
                           : "killed by signal " + std::to_string(r.signal);
  return s + "\n  stdout: " + shown(r.out) + "\n  stderr: " + shown(r.err);
}

namespace {

// The command words and argv[0] for a run of program with options.
std::vector<std::string> run_words(const std::string &program, const run_options &options,
                                   std::string &exec_path, std::string &invocation_name) {
  std::vector<std::string> words = command_words(program, options.use_wrapper, exec_path);
  // Without a wrapper the program is argv[0] and may go by another name.
  if (words.size() == 1 && options.argv0 && options.launcher.empty())
    words[0] = *options.argv0;
  invocation_name = words.back();
  words.insert(words.end(), options.args.begin(), options.args.end());
  if (!options.launcher.empty()) {
    words.insert(words.begin(), options.launcher.begin(), options.launcher.end());
    exec_path = options.launcher[0];
  }
  return words;
}

// A child that stops reading must not kill the test through its feeder.
void ignore_sigpipe_here() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

started_run start(const std::string &program, int in_fd, int out_fd, const run_options &options) {
  ignore_sigpipe_here();
  started_run run{-1, -1, ""};
  std::string exec_path;
  std::vector<std::string> words = run_words(program, options, exec_path, run.invocation_name);
  unique_fd captured;
  if (options.err == error_kind::captured)
    captured = make_memfd("stderr");
  int err_fd = options.err == error_kind::captured ? captured.get()
               : options.err == error_kind::given  ? options.err_fd
                                                   : -1;
  run.pid = spawn(exec_path, words, child_environment(options.env), in_fd, out_fd, err_fd, options);
  run.err_fd = captured.release();
  return run;
}

} // namespace

run_result run_program(const std::string &program, const run_options &options) {
  // The child's descriptors; -1 where it gets none.
  unique_fd child_in, child_out, feed_end, out_read;
  switch (options.in) {
  case input_kind::pipe: {
    pipe_ends p = make_pipe();
    child_in = std::move(p.read);
    feed_end = std::move(p.write);
    break;
  }
  case input_kind::file:
    child_in.reset(memfd_holding(options.input));
    break;
  case input_kind::socket: {
    socket_ends sv = make_socket_pair();
    child_in = std::move(sv.a);
    feed_end = std::move(sv.b);
    break;
  }
  case input_kind::path:
    child_in.reset(open(options.in_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!child_in)
      setup_failed(options.in_path.c_str());
    break;
  case input_kind::closed:
    break;
  }
  switch (options.out) {
  case output_kind::pipe: {
    pipe_ends p = make_pipe();
    out_read = std::move(p.read);
    child_out = std::move(p.write);
    break;
  }
  case output_kind::file:
    child_out = make_memfd("stdout");
    break;
  case output_kind::path:
    child_out.reset(open(options.out_path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!child_out)
      setup_failed(options.out_path.c_str());
    break;
  case output_kind::closed:
    break;
  case output_kind::broken_pipe:
    child_out = std::move(make_pipe().write); // the read end closes before the child starts
    break;
  }
  started_run run = start(program, child_in.get(), child_out.get(), options);
  child_in.reset();
  if (options.out != output_kind::file)
    child_out.reset();

  std::optional<feeder> feed;
  if (feed_end)
    feed.emplace(std::move(feed_end), options.input); // its close is the end of the input
  std::string out;
  if (out_read)
    out = read_all(out_read.get());
  run_result result = wait_for(run);
  if (options.out == output_kind::file)
    out = file_contents(child_out.get());
  result.out = std::move(out);
  return result;
}

started_run start_quorvenal(int in_fd, int out_fd, const run_options &options) {
  return start(quorvenal_path(), in_fd, out_fd, options);
}

run_result wait_for(started_run run) {
  run_result result;
  result.invocation_name = run.invocation_name;
  wait_into(run.pid, result);
  if (run.err_fd >= 0) {
    result.err = file_contents(run.err_fd);
    close(run.err_fd);
  }
  return result;
}

} // namespace test_support
