// The FUSE fixture of tests/fuse/faulty_fs.c, mounted on a fresh
// directory for as long as this object lives: files there misbehave as
// their names ask (size0-*, flush-errno-N-*, write-errno-N-*; see the
// fixture's source). It needs root and /dev/fuse; where it cannot be
// mounted, unavailable() says why and the test skips.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "fd.hpp"

namespace test_support {

class fuse_mount {
public:
  fuse_mount();
  fuse_mount(const fuse_mount &) = delete;
  fuse_mount &operator=(const fuse_mount &) = delete;
  ~fuse_mount(); // unmounts

  // Why the file system is not there; nullptr once it is mounted.
  const char *unavailable() const {
    return why_.empty() ? nullptr : why_.c_str();
  }
  const std::string &dir() const {
    return dir_.path();
  }
  std::string path(const std::string &name) const {
    return dir() + "/" + name;
  }
  // The names in its directory, hidden ones too.
  std::vector<std::string> names() const;

private:
  temp_dir dir_;
  pid_t server_ = -1;
  std::string why_;
};

} // namespace test_support

// In a GoogleTest body: skips the test when the fixture cannot be mounted.
#define SKIP_WITHOUT_FUSE(mount)                                                                   \
  do {                                                                                             \
    if (const char *why_ = (mount).unavailable())                                                  \
      GTEST_SKIP() << why_;                                                                        \
  } while (0)
