/* Preloaded (LD_PRELOAD) into quorvenal by compare.sh: splice(2) fails
 * with EINVAL, as on a file system that cannot splice, so the program
 * moves the body with read(2) and write(2) instead. That prices the
 * splice against plain copying within one and the same binary. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>

ssize_t splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len,
               unsigned int flags) {
  (void)fd_in, (void)off_in, (void)fd_out, (void)off_out, (void)len, (void)flags;
  errno = EINVAL;
  return -1;
}
