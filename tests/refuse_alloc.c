/* LD_PRELOAD library for tests: with REFUSE_ALLOC_SIZE=N in the environment,
 * every malloc(N) fails with ENOMEM; other sizes are served as usual. This
 * exercises the program's real allocation-failure paths without patching it.
 *
 * The real allocator is reached through glibc's __libc_malloc, not
 * dlsym(RTLD_NEXT): dlsym may itself allocate, and would recurse into us. */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

extern void *__libc_malloc(size_t size);

static size_t refused_size;
static int armed;

/* Read once, before main: getenv and strtoull do not allocate. */
__attribute__((constructor)) static void read_refused_size(void) {
  const char *text = getenv("REFUSE_ALLOC_SIZE");
  char *end;
  unsigned long long n;
  if (!text || !*text)
    return;
  errno = 0;
  n = strtoull(text, &end, 10);
  if (errno || *end)
    return;
  refused_size = (size_t)n;
  armed = 1;
}

void *malloc(size_t size) {
  if (armed && size == refused_size) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}
