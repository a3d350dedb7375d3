/* Preloaded into opendkim-testmsg, which would look every key up in DNS
 * and tells only whether some signature of a message passed. Through
 * libopendkim's own interfaces it gets the two things the DKIM table
 * needs:
 *   - keys from the file named by QUORVENAL_DKIM_KEYS, with the library's
 *     test query method (DKIM_QUERY_FILE, the one behind opendkim's
 *     TestPublicKeys), lines "SELECTOR._domainkey.DOMAIN KEY-RECORD";
 *     without that variable it stops before any DNS is asked;
 *   - a verdict for each signature: after dkim_eom() of a verification,
 *     one line on standard output per DKIM-Signature, in the library's
 *     order (top to bottom):
 *       d=DOMAIN s=SELECTOR pass|fail ERROR
 *     "pass" is the library's DKIM_SIG_CHECK: signature and body hash.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <opendkim/dkim.h>

typedef DKIM_LIB *init_function(void *(*)(void *, size_t), void (*)(void *, void *));
typedef DKIM_STAT eom_function(DKIM *, _Bool *);

/* The library's own definition of a symbol this file replaces. dlsym()
 * returns an object pointer: copied, not cast, into a function pointer. */
static void next_definition(const char *name, void *function, size_t size) {
  void *symbol = dlsym(RTLD_NEXT, name);
  if (symbol == NULL || size != sizeof symbol) {
    fprintf(stderr, "testmsg_shim: no %s to wrap: %s\n", name, dlerror());
    exit(99);
  }
  memcpy(function, &symbol, size);
}

DKIM_LIB *dkim_init(void *(*caller_mallocf)(void *closure, size_t nbytes),
                    void (*caller_freef)(void *closure, void *p)) {
  init_function *real_init;
  next_definition("dkim_init", &real_init, sizeof real_init);
  const char *keys = getenv("QUORVENAL_DKIM_KEYS");
  if (keys == NULL || keys[0] == '\0') {
    fprintf(stderr, "testmsg_shim: QUORVENAL_DKIM_KEYS names no key file\n");
    exit(99);
  }
  DKIM_LIB *lib = real_init(caller_mallocf, caller_freef);
  if (lib == NULL)
    return lib;
  dkim_query_t method = DKIM_QUERY_FILE;
  if (dkim_options(lib, DKIM_OP_SETOPT, DKIM_OPTS_QUERYMETHOD, &method, sizeof method) !=
          DKIM_STAT_OK ||
      dkim_options(lib, DKIM_OP_SETOPT, DKIM_OPTS_QUERYINFO, (void *)keys, strlen(keys) + 1) !=
          DKIM_STAT_OK) {
    fprintf(stderr, "testmsg_shim: libopendkim refused the key file %s\n", keys);
    exit(99);
  }
  return lib;
}

DKIM_STAT dkim_eom(DKIM *dkim, _Bool *testkey) {
  eom_function *real_eom;
  next_definition("dkim_eom", &real_eom, sizeof real_eom);
  DKIM_STAT status = real_eom(dkim, testkey);
  if (dkim_getmode(dkim) != DKIM_MODE_VERIFY)
    return status;
  DKIM_SIGINFO **sigs;
  int nsigs;
  if (dkim_getsiglist(dkim, &sigs, &nsigs) != DKIM_STAT_OK)
    nsigs = 0;
  for (int i = 0; i < nsigs; i++) {
    const char *domain = (const char *)dkim_sig_getdomain(sigs[i]);
    const char *selector = (const char *)dkim_sig_getselector(sigs[i]);
    printf("d=%s s=%s %s %s\n", domain ? domain : "-", selector ? selector : "-",
           DKIM_SIG_CHECK(sigs[i]) ? "pass" : "fail",
           dkim_sig_geterrorstr(dkim_sig_geterror(sigs[i])));
  }
  if (fflush(stdout) != 0)
    exit(99);
  return status;
}
