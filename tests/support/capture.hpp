// The program's writer (src/io.hpp) onto a descriptor the test owns, with
// a buffer of its own; captured_output puts it on a memory file that is
// read back. For tests that link the filter core (quorvenal_core).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "fd.hpp"
#include "io.hpp"

namespace test_support {

// An out_stream of OUTBUFSIZE bytes onto fd through op.
struct owned_out {
  std::unique_ptr<char[]> buf{new char[OUTBUFSIZE]};
  out_stream s;
  explicit owned_out(int fd, write_fn op = ::write)
      : s{op, fd, buf.get(), OUTBUFSIZE, 0, "write()"} {}
  owned_out(const owned_out &) = delete;
  owned_out &operator=(const owned_out &) = delete;
};

// An out_stream onto an anonymous file, read back after a flush.
struct captured_output {
  unique_fd fd = make_memfd("captured");
  owned_out owned{fd.get()};
  out_stream *const out = &owned.s;

  // Flushes, then everything written so far.
  std::string contents() {
    out_flush(*out);
    return file_contents(fd.get());
  }
  // Empties the file and the buffer for the next run.
  void clear() {
    out->len = 0;
    if (ftruncate(fd.get(), 0) != 0 || lseek(fd.get(), 0, SEEK_SET) != 0)
      throw std::runtime_error("cannot empty a captured output");
  }
};

// The filter of one message fed input in pieces that end at the given
// offsets (the last piece runs to the end), then ended.
template <class State>
void feed_in_pieces(State &state, std::string_view input, const std::vector<std::size_t> &cuts,
                    out_stream &out) {
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    filter_chunk(state, input.data() + from, cut - from, out);
    from = cut;
  }
  filter_chunk(state, input.data() + from, input.size() - from, out);
  filter_end(state, out);
}

} // namespace test_support
