// The header filter: one streaming pass over a mail message that removes
// the headers a mailing list must not pass on and adds its own at the end
// of the header block. The body is copied unchanged.
#pragma once

#include <cstddef>

#include "io.hpp"

// Bytes asked of each read(2). Twice the default pipe size, so that a
// large body moves in few system calls; lines are not limited by it.
inline constexpr std::size_t INBUFSIZE = 128 * 1024;

// The longest header name that decides a line's fate ("Return-Receipt-To:").
// A line is judged on at most this many leading bytes; the rest of it is
// streamed through or discarded, so no line is ever held whole.
inline constexpr std::size_t LONGEST_PREFIX = 18;

// The settings of one run, filled from the command line before the
// message is read and only read afterwards.
struct run_settings {
  bool reply_to = false;             // also remove "Reply-To" headers
  const char *xloop_value = nullptr; // when set: remove "X-Loop", add our own
};

// What must survive from one read to the next. A line's first bytes may
// arrive in several reads; they wait in `held` until its fate is known.
struct filter_state {
  enum line_fate : unsigned char { undecided, keeping, discarding };
  bool in_headers = true; // until the first empty line
  bool dropping = false;  // the current header is being removed, continuations too
  line_fate fate = undecided;
  unsigned char held_len = 0;
  char held[LONGEST_PREFIX];
};

// Filters the n bytes at data, the next piece of the message, into out.
// Lines may span pieces; the result does not depend on where they split.
void filter_chunk(filter_state &state, const run_settings &settings, const char *data,
                  std::size_t n, out_stream &out);

// The input has ended: judges what is held of an unfinished first line.
// A message that ends inside its header block gets no trailer.
void filter_end(filter_state &state, const run_settings &settings, out_stream &out);

// Filters everything readable from in_fd into out, reading through buf of
// size bytes. Once the header block has ended the body is moved without
// inspection. Returns at end of input with out not yet flushed; a read or
// write failure ends the process (see read_input and full_write).
void filter_stream(const run_settings &settings, char *buf, std::size_t size, int in_fd,
                   out_stream &out);

// The filter of one run: standard input to standard output, reading
// through inbuf of INBUFSIZE bytes.
void filter_headers(const run_settings &settings, char *inbuf);
