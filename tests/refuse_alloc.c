/* LD_PRELOAD library for tests, to exercise the program's real failure
 * paths without patching it:
 *   REFUSE_ALLOC_SIZE=N  every malloc(N) fails with ENOMEM; other sizes
 *                        are served as usual;
 *   FAIL_READ_AFTER=N    once N bytes have been read from descriptor 0,
 *                        every further read(2) of it fails with EIO, as a
 *                        failing disk or a broken connection would.
 *
 * The real allocator is reached through glibc's __libc_malloc and the real
 * read through syscall(2), not dlsym(RTLD_NEXT): dlsym may itself allocate,
 * and would recurse into us. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);

static size_t refused_size;
static int refusing;
static size_t read_budget;
static int failing_reads;

/* N from the environment variable name; 0 when it is unset or not a number. */
static int number_from(const char *name, size_t *n) {
  const char *text = getenv(name);
  char *end;
  unsigned long long value;
  if (!text || !*text)
    return 0;
  errno = 0;
  value = strtoull(text, &end, 10);
  if (errno || *end)
    return 0;
  *n = (size_t)value;
  return 1;
}

/* Read once, before main: getenv and strtoull do not allocate. */
__attribute__((constructor)) static void read_settings(void) {
  refusing = number_from("REFUSE_ALLOC_SIZE", &refused_size);
  failing_reads = number_from("FAIL_READ_AFTER", &read_budget);
}

void *malloc(size_t size) {
  if (refusing && size == refused_size) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

ssize_t read(int fd, void *buf, size_t count) {
  ssize_t got;
  if (!failing_reads || fd != 0)
    return syscall(SYS_read, fd, buf, count);
  if (read_budget == 0) {
    errno = EIO;
    return -1;
  }
  got = syscall(SYS_read, fd, buf, count < read_budget ? count : read_budget);
  if (got > 0)
    read_budget -= (size_t)got;
  return got;
}
