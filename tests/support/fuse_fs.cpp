#include "fuse_fs.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace {

dev_t device_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

} // namespace

fuse_mount::fuse_mount() {
  const std::string program = FAULTY_FS_PROGRAM;
  if (program.empty()) {
    why_ = "the FUSE fixture was not built: configure with libfuse3-dev and pkg-config installed";
    return;
  }
  if (geteuid() != 0) {
    why_ = "the FUSE fixture mounts with mount(2) and needs root";
    return;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = std::string("no usable /dev/fuse: ") + std::strerror(errno);
    return;
  }
  unique_fd log = make_memfd("faulty_fs");
  const dev_t before = device_of(dir());
  server_ = fork();
  if (server_ < 0) {
    why_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  if (server_ == 0) {
    // The file system must not outlive a test that dies: SIGTERM makes
    // libfuse unmount and end.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(log.get(), 1);
    dup2(log.get(), 2);
    execl(program.c_str(), program.c_str(), "-f", "-s", "-o", "fsname=quorvenal-faulty",
          dir().c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // Mounted once the directory is on another device; a server that ends
  // first could not mount.
  wait_until([&] { return device_of(dir()) != before || process_ended(server_); },
             "the FUSE fixture is mounted");
  if (device_of(dir()) == before) {
    waitpid(server_, nullptr, 0);
    server_ = -1;
    why_ = "the FUSE fixture could not mount: " + file_contents(log.get());
  }
}

fuse_mount::~fuse_mount() {
  if (server_ < 0)
    return;
  // Busy when a file there is still open: detached, and the server told to end.
  if (umount2(dir().c_str(), 0) != 0) {
    umount2(dir().c_str(), MNT_DETACH);
    kill(server_, SIGTERM);
  }
  int status;
  while (waitpid(server_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::vector<std::string> fuse_mount::names() const {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir()))
    names.push_back(entry.path().filename());
  return names;
}

} // namespace test_support
