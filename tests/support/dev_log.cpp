#include "dev_log.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test_support {

namespace {

// No allocation here: the helper runs with the environment of the program
// under test, LD_PRELOAD that refuses a size of malloc included.
char failure[PATH_MAX + 512];

const char *failed(const char *what, const char *path = "") {
  std::snprintf(failure, sizeof failure, "%s%s: %s", what, path, std::strerror(errno));
  return failure;
}

bool exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// An empty file at path, for a bind mount to cover.
bool make_mount_point(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}

bool bind(const char *from, const char *to) {
  return mount(from, to, nullptr, MS_BIND, nullptr) == 0;
}

// The device nodes a program expects, from the real /dev; where this
// machine lacks one, so does the private /dev.
constexpr const char *device_nodes[] = {"null", "zero", "full", "random", "urandom", "tty"};

const char *private_dev(const char *socket_path, bool with_log) {
  // The real /dev stays reachable beside the socket while the new one is
  // laid over it, for its device nodes.
  char real[PATH_MAX];
  if (std::snprintf(real, sizeof real, "%s.dev.XXXXXX", socket_path) >=
      static_cast<int>(sizeof real))
    return failed("a path too long beside ", socket_path);
  if (!mkdtemp(real))
    return failed("mkdtemp ", real);
  if (!bind("/dev", real))
    return failed("binding /dev to ", real);
  if (mount("quorvenal-test-dev", "/dev", "tmpfs", 0, "mode=755") != 0)
    return failed("mounting a tmpfs on /dev");
  for (const char *node : device_nodes) {
    char from[PATH_MAX + 16], to[32];
    std::snprintf(from, sizeof from, "%s/%s", real, node);
    std::snprintf(to, sizeof to, "/dev/%s", node);
    if (exists(from) && (!make_mount_point(to) || !bind(from, to)))
      return failed("binding to ", to);
  }
  if (umount2(real, MNT_DETACH) != 0 || rmdir(real) != 0)
    return failed("removing ", real);
  struct link {
    const char *target, *path;
  };
  for (link l : {link{"/proc/self/fd", "/dev/fd"}, link{"fd/0", "/dev/stdin"},
                 link{"fd/1", "/dev/stdout"}, link{"fd/2", "/dev/stderr"}})
    if (symlink(l.target, l.path) != 0)
      return failed("symlink ", l.path);
  if (mkdir("/dev/shm", 01777) != 0 || mkdir("/dev/pts", 0755) != 0)
    return failed("mkdir /dev/shm, /dev/pts");
  if (mount("quorvenal-test-shm", "/dev/shm", "tmpfs", 0, "mode=1777") != 0)
    return failed("mounting a tmpfs on /dev/shm");
  if (with_log && (!make_mount_point("/dev/log") || !bind(socket_path, "/dev/log")))
    return failed("binding to /dev/log: ", socket_path);
  return nullptr;
}

} // namespace

const char *use_as_dev_log(const char *socket_path) {
  if (unshare(CLONE_NEWNS) != 0)
    return failed("unshare(CLONE_NEWNS)");
  // Nothing mounted here may reach this machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("making / private");
  bool with_log = exists(socket_path);
  // A /dev/log that is a link (to journald's socket) is covered where it
  // leads; one that leads nowhere cannot be, and the private /dev serves.
  if (with_log && exists("/dev/log") && bind(socket_path, "/dev/log"))
    return nullptr;
  return private_dev(socket_path, with_log);
}

} // namespace test_support
