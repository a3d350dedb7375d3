// The header filter: one streaming pass over a mail message that removes
// the headers a mailing list must not pass on and adds its own at the end
// of the header block. The body is copied unchanged.
#pragma once

#include <cstddef>
#include <string_view>

#include "io.hpp"

// Bytes asked of each read(2). Twice the default pipe size, so that a
// large body moves in few system calls; lines are not limited by it.
inline constexpr std::size_t INBUFSIZE = 128 * 1024;

// The longest header name that decides a line's fate ("Return-Receipt-To:").
// A line is judged on at most this many leading bytes; the rest of it is
// streamed through or discarded, so no line is ever held whole.
inline constexpr std::size_t LONGEST_PREFIX = 18;

// A header line given on the command line (-A, -a, -I), in the order given.
struct header_edit {
  enum kind_t : unsigned char {
    add,           // add the line
    add_if_absent, // add it unless the input's kept headers have one of that name
    replace        // remove every header of that name, then add the line
  } kind;
  std::string_view line; // "Name: value" as given
  std::size_t name_len;  // the bytes of Name, without the colon
  bool removes_only;     // a replace with nothing after the colon adds nothing
};

// The settings of one run, filled from the command line before the
// message is read and only read afterwards.
struct run_settings {
  bool reply_to = false;             // also remove "Reply-To" headers
  const char *xloop_value = nullptr; // when set: remove "X-Loop", add our own
  bool detect_loops = false;         // with xloop_value: look for our own X-Loop
  bool keep_signed = false;          // keep what the poster's signatures cover
  header_edit *edits = nullptr;      // edit_count of them
  std::size_t edit_count = 0;
};

// What must survive from one piece of the input to the next. A line's
// first bytes may arrive in several pieces; they wait in `held`, which is
// only ever filled at the end of a piece.
struct filter_state {
  enum line_fate : unsigned char { undecided, line_kept, line_removed };
  bool in_headers = true;      // until the first empty line
  bool header_removed = false; // the current header goes, its continuation lines too
  line_fate rest_of_line = undecided;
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

// Looks through a header block for an "X-Loop:" header whose value is
// ours, with white space around it removed, folded lines joined and ASCII
// case ignored: then the message has been through this list before.
struct loop_watch {
  enum place : unsigned char { line_start, line_start_cr, name, value, other };
  std::string_view ours; // our value, without white space around it
  place at = line_start;
  unsigned char name_len = 0; // bytes of "X-Loop:" seen at the line's start
  bool in_xloop = false;      // an X-Loop header is being read, continuations too
  bool cr_waits = false;      // a CR in the value, unless a line feed follows
  bool past_value = false;    // white space after what matched
  bool differs = false;
  std::size_t matched = 0; // bytes of ours matched
  bool block_ended = false;
  bool found = false;
};

// A watch for the X-Loop value (any text; white space around it is cut).
loop_watch watch_for(const char *value);

// Feeds the next piece of the message; bytes after the header block are
// not looked at.
void watch_headers(loop_watch &watch, const char *data, std::size_t n);

// The input has ended: an X-Loop header still being read is complete.
void watch_end(loop_watch &watch);

// Filters everything `in` delivers into out, reading through buf of size
// bytes. Once the header block has ended the body is moved without
// inspection. Returns at end of input with out not yet flushed; a read or
// write failure ends the process, after writing out what the bytes read
// so far amount to. Returns true when settings.detect_loops is set and the
// header block holds our own X-Loop header.
bool filter_stream(const run_settings &settings, in_stream &in, char *buf, std::size_t size,
                   out_stream &out);

// The filter of one run: standard input to out, reading through inbuf of
// INBUFSIZE bytes. Returns as filter_stream does.
bool filter_headers(const run_settings &settings, char *inbuf, out_stream &out);
