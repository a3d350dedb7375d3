/* The ways a pipe stage can move a message body from standard input to
 * standard output, alone, so that compare.sh can tell what each costs in
 * the middle of a pipe without the filter around it:
 *   direct   one splice(2) per chunk from input to output (both may be
 *            pipes), as the filter did up to the hand-off;
 *   through  two splices per chunk, input to a private pipe and on to the
 *            output, as the filter does now.
 * read(2) and write(2) alone are the C copy program (copy.c), and the
 * filter's own with splice refused (nosplice.c). Chunks of 1 MiB, like the
 * filter's. Exits 1 on any failure. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#define CHUNK (1 << 20)

static int direct(void) {
  for (;;) {
    ssize_t n = splice(STDIN_FILENO, NULL, STDOUT_FILENO, NULL, CHUNK, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n < 0;
  }
}

static int through(void) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0)
    return 1;
  for (;;) {
    ssize_t held = splice(STDIN_FILENO, NULL, p[1], NULL, CHUNK, SPLICE_F_MOVE);
    if (held < 0 && errno == EINTR)
      continue;
    if (held <= 0)
      return held < 0;
    while (held > 0) {
      ssize_t put = splice(p[0], NULL, STDOUT_FILENO, NULL, (size_t)held, SPLICE_F_MOVE);
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0)
        return 1;
      held -= put;
    }
  }
}

int main(int argc, char **argv) {
  if (argc == 2 && !strcmp(argv[1], "direct"))
    return direct();
  if (argc == 2 && !strcmp(argv[1], "through"))
    return through();
  static const char usage[] = "usage: bodycopy direct|through\n";
  (void)!write(STDERR_FILENO, usage, sizeof usage - 1);
  return 2;
}
