// dev_log_exec SOCKET PATH ARGV0 [ARGUMENT...]
// Runs the program at PATH, with ARGV0 as its argv[0], in a private mount
// namespace whose /dev/log is the socket SOCKET (dev_log.hpp). Exits 99
// when the namespace cannot be made, 127 when PATH cannot be run. The
// command runner of log_socket.hpp starts it.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "dev_log.hpp"

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: dev_log_exec SOCKET PATH ARGV0 [ARGUMENT...]\n");
    return 99;
  }
  if (const char *why = test_support::use_as_dev_log(argv[1])) {
    std::fprintf(stderr, "dev_log_exec: %s\n", why);
    return 99;
  }
  execv(argv[2], argv + 3);
  std::fprintf(stderr, "dev_log_exec: %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
