// The header filter: one pass over a mail message that removes the
// headers a mailing list must not pass on and adds the list's own where
// the header block ends (with -k, at its top). The body is copied
// unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "header_rules.hpp"
#include "header_walk.hpp"
#include "io.hpp"
#include "keep_signed.hpp"
#include "loop_watch.hpp"
#include "settings.hpp"

// Bytes asked of each read(2). Twice the default pipe size, so that a
// large body moves in few system calls; lines are not limited by it.
inline constexpr std::size_t INBUFSIZE = 128 * 1024;

// The value of the first Message-ID header, as far as the mail log shows
// it, gathered as the walk goes and handed to the log where it ends.
struct message_id_reader {
  std::uint16_t name_left = 0; // bytes of "Message-ID:" not yet passed over
  std::size_t size = 0;
  char text[512];
};

// The filter of one message. What the settings come to is worked out,
// and -k's block allocated, when it is made, before anything is read; a
// refused allocation ends the process.
struct filter_state {
  // For the run.
  const run_settings &settings;
  filter_rules rules;

  // For the message.
  header_walk walk;
  bool header_removed = false;        // the current header goes, its continuation lines too
  read_as reading = read_as::nothing; // the header whose value is being read
  loop_watch watch;
  message_id_reader message_id; // for the mail log

  // With -k, until the header block ends or outgrows its bound.
  signed_block *block = nullptr;
  bool holding = false;
  dmarc_lookup_fn lookup = dmarc_lookup; // where -k must ask

  // block_max: -k's bound; the tests lower it, so that small inputs reach it.
  explicit filter_state(const run_settings &settings, std::size_t block_max = HEADER_BLOCK_MAX);
  ~filter_state();
  filter_state(const filter_state &) = delete;
  filter_state &operator=(const filter_state &) = delete;
};

// Filters the n bytes at data, the next piece of the message, into out.
// Lines may span pieces; the result does not depend on where they split.
// With -k nothing is written until the header block has ended.
void filter_chunk(filter_state &state, const char *data, std::size_t n, out_stream &out);

// The input has ended: judges what waits of an unfinished line. A
// message that ends inside its header block gets none of the list's lines.
void filter_end(filter_state &state, out_stream &out);

// Filters everything `in` delivers into out with state, reading through
// buf of size bytes. Once the header block has ended the body is moved
// without inspection. Returns at end of input with out not yet flushed; a
// read failure writes out what the bytes read so far amount to, as at the
// end of the input, and then ends the process, as a write failure does.
// Returns true when the settings watch for loops and the header block
// holds our own X-Loop header.
bool filter_stream(filter_state &state, in_stream &in, char *buf, std::size_t size,
                   out_stream &out);

// The filter of one run: standard input to out, reading through inbuf of
// INBUFSIZE bytes. Returns as filter_stream does.
bool filter_headers(const run_settings &settings, char *inbuf, out_stream &out);
