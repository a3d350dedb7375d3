// Unix I/O for a pipe stage: one output buffer, EINTR-safe reads and
// writes, and the one-line diagnostic that ends the process.
#pragma once

#include <cstddef>

#include <sys/types.h>

// Bytes held before a write(2); four pages of a pipe, so a header block
// full of short kept lines still leaves in few system calls.
inline constexpr std::size_t OUTBUFSIZE = 64 * 1024;

// The invocation name as given (argv[0]); every diagnostic begins with it.
extern const char *invocation_name;

// A buffered writer owned by its user; nothing flushes it behind the
// user's back, so every flush is checked.
struct out_stream {
  int fd;
  std::size_t len;
  char buf[OUTBUFSIZE];
};

// Standard output. Constant-initialised: no static constructor runs.
extern constinit out_stream standard_output;

// Writes all n bytes of p to fd: continues partial writes and retries
// EINTR. A failed or zero-byte write ends the process with
// "<name>: write() failed: <reason>" and status 1.
void full_write(int fd, const void *p, std::size_t n);

// Appends n bytes; flushes first when they do not fit, and writes a
// piece at least as large as the buffer straight through.
void out_put(out_stream &out, const void *p, std::size_t n);

// Writes what is held. Ends the process as full_write does on failure.
void out_flush(out_stream &out);

// Reads up to n bytes from fd, retrying EINTR; returns 0 at end of input.
// On any other failure it flushes `produced` (so nothing already filtered
// is lost), reports "<name>: read() failed: <reason>" and exits 1.
std::size_t read_input(int fd, void *p, std::size_t n, out_stream &produced);

// Ends the process with status 1 after writing
// "<name>: <what> failed: <strerror(err)>" to standard error in one
// write, so that concurrent writers cannot split the line.
[[noreturn]] void die_errno(const char *what, int err);

// Ends the process with status 1 after writing "<name>: <message>".
[[noreturn]] void die(const char *message);
