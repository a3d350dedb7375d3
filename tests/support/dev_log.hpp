// A private /dev/log for a process and its children: the part of the log
// socket fixture (log_socket.hpp) that runs in the child, shared with the
// helper program dev_log_exec, which runs a command with it.
#pragma once

namespace test_support {

// Moves the calling process into a private mount namespace (unshare(2);
// needs root) in which /dev/log is the socket at socket_path: bound over
// this machine's /dev/log where there is one, else in a private /dev (a
// tmpfs holding null, zero, full, random, urandom and tty from the real
// one, fd, stdin, stdout, stderr, shm and pts, as tests/mta/lib.sh's
// mta_syslog gives the MTAs) that also holds it. Where socket_path names no
// file, /dev/log is missing there (in a private /dev). The mount namespace
// is the process's own from then on, and its children's.
//
// Returns nullptr, or what failed ("unshare(CLONE_NEWNS): Operation not
// permitted"), in a static buffer. For a single-threaded process, or a
// child between fork and exec.
const char *use_as_dev_log(const char *socket_path);

} // namespace test_support
