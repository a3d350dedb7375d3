/* The cheapest pipe stage there is: standard input to standard output
 * with read(2) and write(2) through one static buffer of a pipe's size.
 * The benchmarks measure quorvenal against it. */
#include <errno.h>
#include <unistd.h>

static char buf[64 * 1024];

int main(void) {
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n < 0;
    for (char *p = buf; n > 0;) {
      ssize_t w = write(STDOUT_FILENO, p, (size_t)n);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        return 1;
      p += w;
      n -= w;
    }
  }
}
