/* Random faults in quorvenal's runs under a real MTA, for the soak.
 *
 * Listed in /etc/ld.so.preload of the soak's namespaces, so that the alias
 * line runs exactly as written: every process there loads it, and it acts
 * only in /usr/bin/quorvenal, and only before the mailer is executed. Its
 * settings come from a file, since an MTA runs a pipe with an environment
 * of its own making:
 *   /etc/quorvenal-soak/faults    "RATE LOG [KIND]": RATE percent of the
 *                                 runs get one fault, of KIND if given
 *                                 (a kill then comes just before the exec,
 *                                 for a test that needs to know when);
 *                                 each fault that happens is appended to
 *                                 the file LOG as "PID KIND"
 * A faulted run gets one of
 *   kill      SIGKILL at the Nth read of standard input (N from 1 to 8), or
 *             just before the mailer is executed, the spool then complete
 *   readerror every read of standard input fails with EIO once a random
 *             number of bytes has come in
 *   nospace   every write to the temporary file fails with ENOSPC once a
 *             random number of bytes has gone out, as a full TMPDIR does
 *   refused   malloc fails from its Kth call on (K from 1 to 3)
 * A fault that the run never reaches (a budget larger than the posting)
 * does not happen and is not logged.
 *
 * Only raw system calls and the allocator's own entry point are used: the
 * library runs inside every MTA process, where it must change nothing. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);

enum fault { NONE, KILL, READERROR, NOSPACE, REFUSED };
static const char *const fault_names[] = {"none", "kill", "readerror", "nospace", "refused"};

static enum fault fault = NONE;
static unsigned long point; /* the read of the kill, the call of the refusal */
static size_t budget;       /* bytes before a read or a write fails */
static unsigned long reads, mallocs;
static int spool_fd = -1;
static char log_path[256];

static unsigned long random_below(unsigned long n) {
  unsigned long r = 0;
  if (syscall(SYS_getrandom, &r, sizeof r, 0) != (long)sizeof r)
    r = (unsigned long)syscall(SYS_getpid) * 2654435761UL;
  return r % n;
}

/* The fault, in LOG, then its effect. snprintf with these formats does
 * not allocate. */
static void happened(void) {
  char line[64];
  int n = snprintf(line, sizeof line, "%ld %s\n", (long)syscall(SYS_getpid), fault_names[fault]);
  int fd = (int)syscall(SYS_open, log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    syscall(SYS_write, fd, line, n);
    syscall(SYS_close, fd);
  }
  if (fault == KILL)
    syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
}

/* Kills come most often: they are what no exit status can report. */
static enum fault random_fault(void) {
  unsigned long r = random_below(100);
  return r < 35 ? KILL : r < 60 ? READERROR : r < 80 ? NOSPACE : REFUSED;
}

__attribute__((constructor)) static void choose(void) {
  char exe[64], settings[320];
  unsigned long rate = 0;
  long n;
  int fd;
  n = syscall(SYS_readlink, "/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0 || (size_t)n != strlen("/usr/bin/quorvenal") ||
      memcmp(exe, "/usr/bin/quorvenal", (size_t)n) != 0)
    return;
  fd = (int)syscall(SYS_open, "/etc/quorvenal-soak/faults", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  n = syscall(SYS_read, fd, settings, sizeof settings - 1);
  syscall(SYS_close, fd);
  if (n <= 0)
    return;
  settings[n] = '\0';
  char *p = settings;
  while (*p >= '0' && *p <= '9')
    rate = rate * 10 + (unsigned long)(*p++ - '0');
  while (*p == ' ')
    p++;
  size_t len = strcspn(p, " \n");
  if (len == 0 || len >= sizeof log_path)
    return;
  memcpy(log_path, p, len);
  p += len;
  while (*p == ' ')
    p++;
  if (random_below(100) >= rate)
    return;
  enum fault forced = NONE;
  for (enum fault k = KILL; k <= REFUSED; k++)
    if (strncmp(p, fault_names[k], strlen(fault_names[k])) == 0)
      forced = k;
  fault = forced != NONE ? forced : random_fault();
  switch (fault) {
  case KILL:
    point = forced == KILL ? 0 : random_below(9); /* 0: just before the exec */
    break;
  case READERROR:
    budget = random_below(4096);
    break;
  case NOSPACE:
    budget = random_below(16384);
    break;
  default:
    point = 1 + random_below(3);
  }
}

void *malloc(size_t size) {
  if (fault == REFUSED && ++mallocs >= point) {
    if (mallocs == point)
      happened();
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

/* The calls a budget of bytes applies to: reads of standard input for a
 * read error, writes to the temporary file for a full disk. */
static int budgeted(int fd, enum fault kind) {
  return fault == kind && fd >= 0 && fd == (kind == READERROR ? 0 : spool_fd);
}

/* What a budgeted call may move of COUNT: the count cut to what is left,
 * then -1 with ERR once the budget is spent (the fault logged the first
 * time). */
static int failing;
static long allowed(size_t *count, int err) {
  if (budget == 0) {
    if (!failing)
      happened();
    failing = 1;
    errno = err;
    return -1;
  }
  if (*count > budget)
    *count = budget;
  return 0;
}

static long reading(int fd, size_t *count) {
  if (fd == 0 && fault == KILL && point > 0 && ++reads == point)
    happened();
  return budgeted(fd, READERROR) ? allowed(count, EIO) : 0;
}

static long writing(int fd, size_t *count) {
  return budgeted(fd, NOSPACE) ? allowed(count, ENOSPC) : 0;
}

static void spent(long done) {
  if (done > 0)
    budget -= (size_t)done;
}

ssize_t read(int fd, void *buf, size_t count) {
  long got;
  if (reading(fd, &count) < 0)
    return -1;
  got = syscall(SYS_read, fd, buf, count);
  if (budgeted(fd, READERROR))
    spent(got);
  return got;
}

ssize_t write(int fd, const void *buf, size_t count) {
  long put;
  if (writing(fd, &count) < 0)
    return -1;
  put = syscall(SYS_write, fd, buf, count);
  if (budgeted(fd, NOSPACE))
    spent(put);
  return put;
}

ssize_t writev(int fd, const struct iovec *iov, int iovcnt) {
  size_t total = 0, count;
  long put;
  for (int i = 0; i < iovcnt; i++)
    total += iov[i].iov_len;
  count = total;
  if (writing(fd, &count) < 0)
    return -1;
  if (count < total) {
    /* Only the first COUNT bytes go out, as a short write. */
    struct iovec cut[64];
    int n = 0;
    size_t left = count;
    while (n < iovcnt && n < 64 && left > 0) {
      cut[n] = iov[n];
      if (cut[n].iov_len > left)
        cut[n].iov_len = left;
      left -= cut[n].iov_len;
      n++;
    }
    put = syscall(SYS_writev, fd, cut, n);
  } else {
    put = syscall(SYS_writev, fd, iov, iovcnt);
  }
  if (budgeted(fd, NOSPACE))
    spent(put);
  return put;
}

ssize_t splice(int in, loff_t *in_off, int out, loff_t *out_off, size_t len, unsigned flags) {
  long moved;
  if (reading(in, &len) < 0 || writing(out, &len) < 0)
    return -1;
  moved = syscall(SYS_splice, in, in_off, out, out_off, len, flags);
  if (budgeted(in, READERROR) || budgeted(out, NOSPACE))
    spent(moved);
  return moved;
}

/* The temporary file, opened with O_TMPFILE: the soak's /tmp is a tmpfs,
 * which has it. */
static int opened(int fd, int flags) {
  if (fd >= 0 && (flags & O_TMPFILE) == O_TMPFILE)
    spool_fd = fd;
  return fd;
}

int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return opened((int)syscall(SYS_openat, AT_FDCWD, path, flags, mode), flags);
}

int open64(const char *path, int flags, ...) __attribute__((alias("open")));

/* The last moment before the mailer runs: the spool is complete. Other
 * programs reach execvpe, which this library leaves alone. */
int execvp(const char *file, char *const argv[]) {
  extern char **environ;
  if (fault == KILL)
    happened();
  return execvpe(file, argv, environ);
}
