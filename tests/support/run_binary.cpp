#include "run_binary.hpp"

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
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace test_support {

namespace {

[[noreturn]] void setup_failed(const char *what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A descriptor closed when it leaves scope.
struct fd_guard {
  int fd = -1;
  fd_guard() = default;
  explicit fd_guard(int f) : fd(f) {}
  fd_guard(const fd_guard &) = delete;
  fd_guard &operator=(const fd_guard &) = delete;
  ~fd_guard() {
    reset();
  }
  void reset(int f = -1) {
    if (fd >= 0)
      close(fd);
    fd = f;
  }
};

void make_pipe(fd_guard &r, fd_guard &w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0)
    setup_failed("pipe2");
  r.reset(p[0]);
  w.reset(p[1]);
}

int make_memfd(const char *name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0)
    setup_failed("memfd_create");
  return fd;
}

// Writes everything; a reader that went away (EPIPE) just ends the feed,
// since a program may rightly stop reading early.
void feed(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

std::string resolve_in_path(const std::string &word) {
  if (word.find('/') != std::string::npos)
    return word;
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + word;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return word;
}

std::vector<std::string> child_environment(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string &x : extra)
      if (x.substr(0, x.find('=')) == name)
        replaced = true;
    if (!replaced)
      env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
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
// input, output and error (-1: closed). Returns once the program runs;
// throws when it cannot be started.
pid_t spawn(const std::string &exec_path, std::vector<std::string> words,
            std::vector<std::string> env, int in_fd, int out_fd, int err_fd, bool ignore_sigpipe) {
  std::vector<char *> argv = pointers(words);
  std::vector<char *> envp = pointers(env);
  fd_guard exec_r, exec_w;
  make_pipe(exec_r, exec_w); // carries errno when exec fails

  pid_t pid = fork();
  if (pid < 0)
    setup_failed("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
    if (in_fd >= 0)
      dup2(in_fd, 0);
    else
      close(0);
    if (out_fd >= 0)
      dup2(out_fd, 1);
    else
      close(1);
    dup2(err_fd, 2);
    execve(exec_path.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!write(exec_w.fd, &e, sizeof e);
    _exit(127);
  }
  exec_w.reset();
  int exec_errno = 0;
  if (read(exec_r.fd, &exec_errno, sizeof exec_errno) == sizeof exec_errno) {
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

const char *quorvenal_path() {
  return QUORVENAL_BINARY;
}
const char *refuse_alloc_path() {
  return REFUSE_ALLOC_LIBRARY;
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

std::string escaped(const std::string &bytes) {
  std::string s;
  char hex[8];
  for (unsigned char c : bytes) {
    switch (c) {
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\\':
      s += "\\\\";
      break;
    case 0:
      s += "\\0";
      break;
    default:
      if (c < 32 || c > 126) {
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        s += hex;
      } else {
        s += static_cast<char>(c);
      }
    }
  }
  return s;
}

run_result run_quorvenal(const run_options &options) {
  return run_program(quorvenal_path(), options);
}

run_result run_program(const std::string &program, const run_options &options) {
  // A child that stops reading must not kill the test through its feeder.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });

  run_result result;
  std::string exec_path;
  std::vector<std::string> words = command_words(program, options.use_wrapper, exec_path);
  // Without a wrapper the program is argv[0] and may go by another name.
  if (words.size() == 1 && options.argv0)
    words[0] = *options.argv0;
  result.invocation_name = words.back();
  words.insert(words.end(), options.args.begin(), options.args.end());

  // The child's descriptors; -1 where it gets none.
  fd_guard child_in, child_out, feed_end, out_read, err_read, err_write;
  switch (options.in) {
  case input_kind::pipe:
    make_pipe(child_in, feed_end);
    break;
  case input_kind::file:
    child_in.reset(memfd_holding(options.input));
    break;
  case input_kind::socket: {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      setup_failed("socketpair");
    child_in.reset(sv[0]);
    feed_end.reset(sv[1]);
    break;
  }
  case input_kind::path:
    child_in.reset(open(options.in_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (child_in.fd < 0)
      setup_failed(options.in_path.c_str());
    break;
  case input_kind::closed:
    break;
  }
  switch (options.out) {
  case output_kind::pipe:
    make_pipe(out_read, child_out);
    break;
  case output_kind::file:
    child_out.reset(make_memfd("stdout"));
    break;
  case output_kind::path:
    child_out.reset(open(options.out_path.c_str(), O_WRONLY | O_CLOEXEC));
    if (child_out.fd < 0)
      setup_failed(options.out_path.c_str());
    break;
  case output_kind::closed:
    break;
  case output_kind::broken_pipe: {
    fd_guard r;
    make_pipe(r, child_out);
    break; // r closes here, before the child starts
  }
  }
  make_pipe(err_read, err_write);
  pid_t pid = spawn(exec_path, words, child_environment(options.env), child_in.fd, child_out.fd,
                    err_write.fd, options.ignore_sigpipe);
  child_in.reset();
  err_write.reset();
  int out_fd_for_file = options.out == output_kind::file ? child_out.fd : -1;
  if (options.out != output_kind::file)
    child_out.reset();

  std::thread feeder;
  if (feed_end.fd >= 0) {
    int fd = feed_end.fd;
    feed_end.fd = -1; // the feeder closes it: that is the end of the input
    feeder = std::thread([fd, &options] {
      feed(fd, options.input);
      close(fd);
    });
  }

  // Drain standard output and error together, so neither fills up.
  pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      setup_failed("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        fds[i].fd = -1;
      else
        sinks[i]->append(buf, static_cast<std::size_t>(n));
    }
  }

  wait_into(pid, result);
  if (feeder.joinable())
    feeder.join();
  if (out_fd_for_file >= 0)
    result.out = file_contents(out_fd_for_file);
  return result;
}

std::string file_contents(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(s.size()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      setup_failed("pread");
    if (n == 0)
      return s;
    s.append(buf, static_cast<std::size_t>(n));
  }
}

started_run start_quorvenal(int in_fd, int out_fd, bool ignore_sigpipe) {
  std::string exec_path;
  std::vector<std::string> words = command_words(quorvenal_path(), true, exec_path);
  fd_guard err(make_memfd("stderr"));
  pid_t pid = spawn(exec_path, words, child_environment({}), in_fd, out_fd, err.fd, ignore_sigpipe);
  started_run run{pid, err.fd};
  err.fd = -1;
  return run;
}

run_result wait_for(started_run run) {
  run_result result;
  result.invocation_name = quorvenal_path();
  wait_into(run.pid, result);
  result.err = file_contents(run.err_fd);
  close(run.err_fd);
  return result;
}

int memfd_holding(const std::string &bytes) {
  int fd = make_memfd("input");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0)
      setup_failed("pwrite");
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

} // namespace test_support
