// quorvenal: cleans up the headers of a message for a mailing list, as a
// stage of the pipe that a mail transport agent runs from an alias file,
// or, given a mailer after "--", as the stage that hands the cleaned
// message to the mailer only once it is whole.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "header_filter.hpp"
#include "io.hpp"

// Kept in the binary so that ident(1) and strings(1) can tell the revision.
[[gnu::used]] static const char RCSid[] = "$Id: quorvenal.cpp " QUORVENAL_REVISION " $";

static constexpr char help_screen[] =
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

// The input buffer, allocated once and kept for the whole run, whichever
// way the run ends (a leak checker sees it still held).
static char *inbuf;

// Writes the help screen to standard output, checked like the message.
static void help() {
  out_put(standard_output, help_screen, sizeof help_screen - 1);
  out_close(standard_output);
}

static bool is_xloop_option(const char *word) {
  return !std::strcmp(word, "-x") || !std::strcmp(word, "--xloop");
}

// Where the mailer's words begin: after the first "--" that is not the
// value of -x. 0 when there is none: the message goes to standard output.
static int mailer_start(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (is_xloop_option(argv[i]))
      ++i;
    else if (!std::strcmp(argv[i], "--"))
      return i + 1;
  }
  return 0;
}

// Applies the argument words before the mailer's to settings. Unknown
// words are ignored, so that an alias line written for another version
// still delivers mail. Ends the process after the help screen (0), when
// the X-Loop value cannot be copied, or when a word shows that no shell
// read the alias line.
static void scan_options(int argc, char **argv, run_settings &settings) {
  for (int i = 1; i < argc; ++i) {
    const char *word = argv[i];
    // Such a word reaches us only when the transport agent split the
    // line itself: the "| mailer" meant for a shell would be ignored
    // and the list's mail lost. Better kept in the queue until fixed.
    if (word[0] && std::strchr("|&;<>", word[0])) {
      failure_status = STATUS_TEMPFAIL;
      die({"no shell read this command line (it holds the word \"", word,
           "\"), so the message would be lost; put the mailer after \"--\" instead: "
           "quorvenal [-r] [-x value] -- mailer ..."});
    }
    if (word[0] != '-')
      continue;
    if (!std::strcmp(word, "-h") || !std::strcmp(word, "--help")) {
      help();
      std::exit(0);
    }
    if (!std::strcmp(word, "-r") || !std::strcmp(word, "--reply-to")) {
      settings.reply_to = true;
    } else if (is_xloop_option(word)) {
      if (i + 1 == argc)
        continue; // no value: an earlier one stays
      const char *value = argv[++i];
      std::size_t size = std::strlen(value) + 1;
      auto *copy = static_cast<char *>(std::malloc(size));
      if (!copy)
        die({"malloc() failed!"});
      std::memcpy(copy, value, size);
      // The value it replaces is never read again: given back, so that a
      // leak checker sees a clean run when -x comes twice.
      std::free(const_cast<char *>(settings.xloop_value));
      settings.xloop_value = copy;
    }
  }
}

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
[[noreturn]] static void hand_off(const run_settings &settings, char **mailer) {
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

int main(int argc, char **argv) {
  // A process started with no argument words at all still needs a name.
  if (argc > 0 && argv[0])
    invocation_name = argv[0];

  // Until the mailer runs, the transport agent can still keep the message
  // and try again: every failure asks it to.
  int mailer_at = mailer_start(argc, argv);
  if (mailer_at)
    failure_status = STATUS_TEMPFAIL;

  run_settings settings;
  scan_options(mailer_at ? mailer_at - 1 : argc, argv, settings);
  if (mailer_at == argc)
    die({"no mailer after \"--\""});
  settings.detect_loops = mailer_at != 0;

  inbuf = static_cast<char *>(std::malloc(INBUFSIZE));
  if (!inbuf)
    die({"malloc(INBUFSIZE) failed!"});

  if (mailer_at)
    hand_off(settings, argv + mailer_at);
  filter_headers(settings, inbuf, standard_output);
  out_close(standard_output);
  std::exit(0);
}
