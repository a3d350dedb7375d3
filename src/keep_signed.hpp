// -k: the header block is held in memory until it has ended, so that the
// headers the poster's signatures cover can stay where the rules would
// remove them, and the list's lines can go to the top of the block, where
// no verifier picks them up; beyond its bounds the block is filtered as
// without -k. What -k keeps and which of the list's lines it leaves out
// are decided here; the filter writes the block.
#pragma once

#include <cstddef>
#include <string_view>

#include "header_rules.hpp"
#include "header_walk.hpp"
#include "settings.hpp"
#include "signatures.hpp"

// The largest header block held, its empty line counted.
inline constexpr std::size_t HEADER_BLOCK_MAX = 256 * 1024;

// One message's block, allocated once before anything is read.
struct signed_block {
  std::size_t bound; // the most bytes held: HEADER_BLOCK_MAX, or fewer in the tests
  std::size_t size;  // the bytes held
  header_walk walk;  // a walk of its own, which tells where each header ends
  bool in_header;    // a header began at header_at
  std::size_t header_at;
  std::size_t end; // after its empty line, once the block has ended
  bool blank_crlf; // that line is CR LF
  bool names_full; // the signatures list more names than are held
  signed_names names;
  char bytes[HEADER_BLOCK_MAX];
};

// A block of at most bound bytes (bound <= HEADER_BLOCK_MAX). A refused
// allocation ends the process. Given back with std::free.
signed_block *new_signed_block(std::size_t bound);

enum class hold_result : unsigned char {
  more,   // all taken; the block goes on
  ended,  // the block and its empty line are held, and what was taken after them
  beyond, // it outgrew its bound or the names held: filter what is held as without -k
};

// Takes the next n bytes of the message, or as many as fit; *taken says
// how many. Each header is read once it is whole, the signatures among
// them for the names they list.
hold_result hold_piece(signed_block &b, const char *data, std::size_t n, std::size_t &taken);

// The input has ended within the block: its last header ends here.
hold_result hold_end(signed_block &b);

// The header lines of the block after the envelope line, with the empty
// line where the block has ended.
std::string_view held_headers(const signed_block &b);

// Where a first line "From sender date" ends: the envelope line an MTA
// puts before the message on a pipe, which the mailer drops only while it
// is the first line. 0 when there is none.
std::size_t envelope_end(const char *bytes, std::size_t n);

// Counts the fields of each name the signatures list, and marks the names
// of -a that a header the rules keep has.
void count_signed(signed_block &b, filter_rules &rules);

// For each header of the block, from the top: whether it stays although
// the rules remove it, as one of the bottom fields of its name that a
// signature covers.
bool stays_signed(signed_block &b, const char *line, std::size_t len);

// Whether -k leaves out the list's line of edit e: where a signature
// lists its name more often than the block has fields of it, the
// verifier, taking fields from the bottom, would find ours where the
// signer found none. For -a and -I that means a signature listing the
// name at all: a signed field is kept, so the name is present, and the
// signed field of -I stands.
bool leaves_out(signed_block &b, const header_edit &e);
