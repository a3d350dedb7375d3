#include "hand_off.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "io.hpp"

[[noreturn]] static void spool_failed(const char *call, const char *dir, int err) {
  die({call, " of a temporary file in ", dir, " failed: ", std::strerror(err)});
}

// An unlinked file to hold the filtered message until it is whole: with
// O_TMPFILE it has no name at all, so nothing is left behind even when
// the process is killed. It never takes descriptor 0, 1 or 2: were one of
// them closed, the file would stand in for standard input or output.
static int open_spool() {
  const char *dir = std::getenv("TMPDIR");
  if (!dir || !*dir)
    dir = "/tmp";
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // EISDIR and EOPNOTSUPP: a kernel or file system without O_TMPFILE.
  if (fd < 0 && errno != EISDIR && errno != EOPNOTSUPP)
    spool_failed("open()", dir, errno);
  if (fd < 0) {
    static const char name[] = "/quorvenal.XXXXXX";
    char path[PATH_MAX];
    std::size_t len = std::strlen(dir);
    if (len + sizeof name > sizeof path)
      spool_failed("mkstemp()", dir, ENAMETOOLONG);
    std::memcpy(path, dir, len);
    std::memcpy(path + len, name, sizeof name);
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

// Filters the message into the spool and, once all of it is there, runs
// the mailer in this process's place with the spool as its standard
// input: the mailer's exit status is what the transport agent sees.
// Until then every failure exits STATUS_TEMPFAIL with nothing handed on.
[[noreturn]] void hand_off(const run_settings &settings, char *inbuf, char **mailer) {
  static char spool_buf[OUTBUFSIZE];
  out_stream spool{
      ::write, open_spool(), spool_buf, sizeof spool_buf, 0, "write() to the temporary file"};
  bool loop = filter_headers(settings, inbuf, spool);
  out_flush(spool);
  if (loop) {
    // A bounce of a looping message could loop as well: drop it quietly,
    // with status 0.
    say({"message dropped as a mail loop: it already carries \"X-Loop: ", settings.xloop_value,
         "\""});
    std::exit(0);
  }
  if (dup2(spool.fd, STDIN_FILENO) < 0)
    die_errno("dup2()", errno);
  // The last chance for a file system such as NFS to report a write that failed.
  if (close(spool.fd) != 0)
    die_errno(spool.what, errno);
  if (lseek(STDIN_FILENO, 0, SEEK_SET) != 0)
    die_errno("lseek()", errno);
  execvp(mailer[0], mailer);
  die({"cannot run the mailer ", mailer[0], ": ", std::strerror(errno)});
}
