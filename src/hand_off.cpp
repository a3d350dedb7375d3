#include "hand_off.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

#include "ascii.hpp"
#include "header_filter.hpp"
#include "io.hpp"
#include "mail_log.hpp"

[[noreturn]] static void spool_failed(const char *call, const char *dir, int err) {
  die({call, " of a temporary file in ", dir, " failed: ", std::strerror(err)});
}

// An unlinked file to hold the filtered message until it is whole: with
// O_TMPFILE it has no name at all, so nothing is left behind even when
// the process is killed. It never takes descriptor 0, 1 or 2: were one of
// them closed, the file would stand in for standard input or output.
static int open_spool() {
  const char *dir = environment_value("TMPDIR");
  if (!dir || !*dir)
    dir = "/tmp";
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // EISDIR and EOPNOTSUPP: a kernel or file system without O_TMPFILE.
  if (fd < 0 && errno != EISDIR && errno != EOPNOTSUPP)
    spool_failed("open()", dir, errno);
  if (fd < 0) {
    static const char name[] = "/quorvenal.XXXXXX";
    char path[PATH_MAX];
    std::string_view d = view_of(dir);
    if (d.size() + sizeof name > sizeof path)
      spool_failed("mkstemp()", dir, ENAMETOOLONG);
    std::size_t len = 0;
    for (char c : d)
      path[len++] = c;
    for (char c : name)
      path[len++] = c;
    fd = mkstemp(path);
    if (fd < 0)
      spool_failed("mkstemp()", dir, errno);
    if (unlink(path) != 0)
      spool_failed("unlink()", dir, errno);
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
      spool_failed("fcntl()", dir, errno);
  }
  if (fd <= STDERR_FILENO) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (high < 0)
      spool_failed("fcntl()", dir, errno);
    close(fd);
    fd = high;
  }
  return fd;
}

// Signals that would end the process in the middle of the hand-off, so
// that the transport agent saw a signal instead of the status that keeps
// the posting: SIGXFSZ, raised by a write past a file size limit
// (RLIMIT_FSIZE, set by a service manager or a ulimit), which then fails
// with EFBIG; SIGPIPE, raised by a write to a standard error that nobody
// reads. Ignored until the mailer runs; it is given them back as they were.
constexpr int spool_signals[] = {SIGXFSZ, SIGPIPE};
static struct sigaction given_actions[std::size(spool_signals)];

static void ignore_spool_signals() {
  for (std::size_t i = 0; i < std::size(spool_signals); ++i)
    ignore_signal(spool_signals[i], &given_actions[i]);
}

static void restore_spool_signals() {
  for (std::size_t i = 0; i < std::size(spool_signals); ++i)
    sigaction(spool_signals[i], &given_actions[i], nullptr);
}

// A descriptor of the spool open for reading only, at offset 0, so that
// the mailer can no more rewrite its input than it could a pipe's; -1
// where there is no /proc to open the unnamed file by.
static int read_only_spool(int fd) {
  static constexpr char prefix[] = "/proc/self/fd/";
  char digits[20];
  std::string_view number = decimal(static_cast<unsigned long>(fd), digits);
  char path[sizeof prefix + sizeof digits] = {};
  std::memcpy(path, prefix, sizeof prefix - 1);
  std::memcpy(path + sizeof prefix - 1, number.data(), number.size());
  int reader = open(path, O_RDONLY | O_CLOEXEC);
  if (reader < 0 && errno != ENOENT)
    die_errno("open() of the temporary file for reading", errno);
  return reader;
}

// Filters the message into the spool and, once all of it is there, runs
// the mailer in this process's place with the spool as its standard
// input: the mailer's exit status is what the transport agent sees.
// Until then every failure exits STATUS_TEMPFAIL with nothing handed on.
[[noreturn]] void hand_off(const run_settings &settings, char *inbuf, char **mailer) {
  ignore_spool_signals();
  static char spool_buf[OUTBUFSIZE];
  out_stream spool{
      ::write, open_spool(), spool_buf, sizeof spool_buf, 0, "write() to the temporary file"};
  filter_state state(settings);
  in_stream in{::read, STDIN_FILENO};
  bool loop = filter_stream(state, in, inbuf, INBUFSIZE, spool);
  out_flush(spool);
  if (loop) {
    // A bounce of a looping message could loop as well: drop it, with
    // status 0, which the MTA logs as a delivery; the mail log says what
    // became of it.
    say({"message dropped as a mail loop: it already carries \"X-Loop: ", settings.xloop_value,
         "\""});
    mail_log(log_event::dropped, {settings.xloop_value});
    std::exit(0);
  }
  int reader = read_only_spool(spool.fd);
  // The spool becomes standard input: with 0 closed, F_DUPFD takes the
  // lowest free descriptor, 0 (as dup2, which would cost one more import).
  close(STDIN_FILENO);
  if (fcntl(reader >= 0 ? reader : spool.fd, F_DUPFD, STDIN_FILENO) != STDIN_FILENO)
    die_errno("fcntl()", errno);
  if (reader >= 0)
    close(reader);
  // The last chance for a file system such as NFS to report a write that failed.
  if (close(spool.fd) != 0)
    die_errno(spool.what, errno);
  if (reader < 0 && lseek(STDIN_FILENO, 0, SEEK_SET) != 0)
    die_errno("lseek()", errno);
  if (state.block)
    log_keep_signed(*state.block, state.rules, settings);
  restore_spool_signals();
  execvp(mailer[0], mailer);
  int err = errno;
  ignore_spool_signals(); // the line below may meet a standard error nobody reads
  die({"cannot run the mailer ", mailer[0], ": ", std::strerror(err)});
}
