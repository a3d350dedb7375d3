// The header filter: one streaming pass over a mail message that removes
// the headers a mailing list must not pass on and adds its own at the end
// of the header block. The body is copied unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "io.hpp"
#include "signatures.hpp"

// Bytes asked of each read(2). Twice the default pipe size, so that a
// large body moves in few system calls; lines are not limited by it.
inline constexpr std::size_t INBUFSIZE = 128 * 1024;

// The most leading bytes a line is ever judged on: a name given on the
// command line, with its colon, is at most a whole header line. A line is
// judged on as many as the longest name in force needs; the rest of it is
// streamed through or discarded, so no line is ever held whole.
inline constexpr std::size_t LONGEST_NAME = 998;

// With -k: the largest header block held in memory, its empty line
// counted. A longer one is filtered as without -k.
inline constexpr std::size_t HEADER_BLOCK_MAX = 256 * 1024;

// What -k holds: the header block and the names its signatures list,
// allocated once for the run.
struct held_block {
  char bytes[HEADER_BLOCK_MAX];
  signed_names names;
};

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
  std::size_t header_block_max = HEADER_BLOCK_MAX; // with keep_signed; tests lower it
};

// Where the walk through the header block stands between two pieces of
// the input: the one place that knows where a line starts, which lines
// continue a header and where the block ends. A line's first bytes may
// arrive in several pieces; they wait in `held`, which is only ever
// filled at the end of a piece.
struct header_walk {
  bool in_headers = true; // until the first empty line
  bool mid_line = false;  // the current line's start is past: its rest follows its header
  std::uint16_t held_len = 0;
  std::size_t at = 0;      // the offset in the message of the next piece
  std::size_t held_at = 0; // the offset of the held line
  char held[LONGEST_NAME];
};

// Our X-Loop value, compared with the value of each X-Loop header of the
// header block: white space around either removed, folded lines joined,
// ASCII case ignored.
struct loop_watch {
  std::string_view ours;   // our value, without white space around it
  bool plain = true;       // ours holds no CR or LF, which unfolding would take out
  std::size_t matched = 0; // bytes of ours matched in the header being read
  bool cr_waits = false;   // a CR in the value, unless a line feed follows
  bool past_value = false; // white space after what matched
  bool differs = false;
};

struct folded_name;

// What must survive from one piece of the input to the next, and what the
// settings come to for the walk, worked out at the first piece.
struct filter_state {
  filter_state() {}
  ~filter_state();
  filter_state(const filter_state &) = delete;
  filter_state &operator=(const filter_state &) = delete;

  bool ready = false;
  unsigned known_in_force = 0;  // the names known when built that apply, one bit each
  std::size_t judge_len = 0;    // the leading bytes a line is judged on
  folded_name *given = nullptr; // the names of -I and -a, folded
  std::size_t given_count = 0;
  std::uint64_t given_first[4] = {}; // the first bytes of those, in either case
  bool *present = nullptr;           // for each edit of -a: a kept header has its name
  char *given_storage = nullptr;

  header_walk walk;
  bool header_removed = false; // the current header goes, its continuation lines too
  bool in_xloop = false;       // the current header is an X-Loop header being watched
  std::uint16_t name_left = 0; // bytes of its name not yet passed over
  loop_watch watch;
  bool loop_found = false; // an X-Loop header carries our value

  // With -k, until the header block ends or outgrows its bound: the block
  // is held, and a walk of its own reads each signature as it ends.
  bool holding = false;
  held_block *block = nullptr;
  std::size_t held = 0;
  header_walk block_walk;
  bool in_header = false; // a header began at header_at
  std::size_t header_at = 0;
  std::size_t block_end = 0; // after its empty line, once the block has ended
  bool blank_crlf = false;   // that line is CR LF
  bool names_full = false;   // the signatures list more names than are held
};

// Works out what the settings come to for the walk; filter_chunk does it
// at the first piece when it has not been done. A refused allocation ends
// the process.
void filter_begin(filter_state &state, const run_settings &settings);

// Filters the n bytes at data, the next piece of the message, into out.
// Lines may span pieces; the result does not depend on where they split.
// With -k nothing is written until the header block has ended.
void filter_chunk(filter_state &state, const run_settings &settings, const char *data,
                  std::size_t n, out_stream &out);

// The input has ended: judges what is held of an unfinished line. A
// message that ends inside its header block gets no trailer.
void filter_end(filter_state &state, const run_settings &settings, out_stream &out);

// Filters everything `in` delivers into out, reading through buf of size
// bytes. Once the header block has ended the body is moved without
// inspection. Returns at end of input with out not yet flushed; a read
// failure writes out what the bytes read so far amount to, as at the end
// of the input, and then ends the process, as a write failure does.
// Returns true when settings.detect_loops is set and the header block
// holds our own X-Loop header.
bool filter_stream(const run_settings &settings, in_stream &in, char *buf, std::size_t size,
                   out_stream &out);

// The filter of one run: standard input to out, reading through inbuf of
// INBUFSIZE bytes. Returns as filter_stream does.
bool filter_headers(const run_settings &settings, char *inbuf, out_stream &out);
