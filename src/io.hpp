// Unix I/O for a pipe stage: one output buffer over a write function, a
// reader over a read function, both patient with EINTR, short counts and
// descriptors inherited in non-blocking mode, and the one-line diagnostic
// that ends the process.
#pragma once

#include <cstddef>
#include <initializer_list>

#include <csignal>

#include <sys/types.h>

// Bytes held before a write(2); four pages of a pipe, so a header block
// full of short kept lines still leaves in few system calls.
inline constexpr std::size_t OUTBUFSIZE = 64 * 1024;

// The exit status that asks a mail transport agent to keep the message
// and try again later (EX_TEMPFAIL in sysexits.h).
inline constexpr int STATUS_TEMPFAIL = 75;

// The invocation name as given (argv[0]); every diagnostic begins with it.
extern const char *invocation_name;

// The environment the process was started with (main's third argument).
extern char **environment;

// The value of the environment variable name, or null.
const char *environment_value(const char *name);

// The status a failure ends the process with: 1, or STATUS_TEMPFAIL while
// nothing has been handed on to a mailer that the transport agent could
// not take back.
extern int failure_status;

// write(2) and read(2), or a test's script of their results.
using write_fn = ssize_t (*)(int fd, const void *p, std::size_t n);
using read_fn = ssize_t (*)(int fd, void *p, std::size_t n);

// A buffered writer owned by its user; nothing flushes it behind the
// user's back, so every flush is checked.
struct out_stream {
  write_fn op;
  int fd;
  char *buf;
  std::size_t size;
  std::size_t len;
  const char *what; // the failed call in a diagnostic: "write()"
};

// Standard output, through write(2). Its buffer lies in .bss.
extern constinit out_stream standard_output;

// A reader of one descriptor.
struct in_stream {
  read_fn op;
  int fd;
};

// Writes all n bytes of p through out.op to out.fd: continues partial
// writes, retries EINTR, waits with poll(2) where the descriptor is
// non-blocking. A failed or zero-byte write ends the process with
// "<name>: <out.what> failed: <reason>".
void full_write(out_stream &out, const void *p, std::size_t n);

// Appends n bytes; flushes first when they do not fit, and writes a
// piece at least as large as the buffer straight through.
void out_put(out_stream &out, const void *p, std::size_t n);

// Writes what is held. Ends the process as full_write does on failure.
void out_flush(out_stream &out);

// Flushes out and closes its descriptor, checked: a file system that
// reports a failed write only at close(2) (NFS, FUSE, CIFS) is heard. A
// descriptor that was never open is no failure when nothing was written.
void out_close(out_stream &out);

// Reads up to n bytes into p, retrying EINTR and waiting where the
// descriptor is non-blocking. Returns the count, 0 at end of input, or -1
// with errno set on any other failure: the caller decides what the bytes
// it has read amount to before it reports the failure.
ssize_t read_input(in_stream &in, void *p, std::size_t n);

// Moves the rest of the input to out, which is flushed first, without
// looking at it; buf of size bytes serves where the kernel cannot move
// the bytes itself. Returns at end of input with out empty; a failure
// ends the process, everything read before it written out.
void copy_rest(in_stream &in, out_stream &out, char *buf, std::size_t size);

// Writes "<name>: " and the parts as one line to standard error, in one
// write, so that concurrent writers cannot split the line; a line of more
// than 8 KiB is cut.
void say(std::initializer_list<const char *> parts);

// Sets signal sig to be ignored; its action before, into *was when given.
void ignore_signal(int sig, struct sigaction *was = nullptr);

// Ends the process with failure_status after saying the parts.
[[noreturn]] void die(std::initializer_list<const char *> parts);

// die({what, " failed: ", strerror(err)}).
[[noreturn]] void die_errno(const char *what, int err);
