// -k: the header block is held in memory until it has ended, so that the
// poster's signatures can be weighed against the list's rules before a
// line is written. A broken signature costs the poster only where DMARC
// or an ARC validator counts it and the From domain enforces DMARC; there
// the headers it covers stay where the rules would remove them, and a
// list line it would take for the poster's is left out. Elsewhere the
// rules win, as without -k. The list's lines go to the top of the block
// either way, where no verifier picks them up. Beyond its bounds the
// block is filtered as without -k. What -k keeps and which of the list's
// lines it leaves out are decided here; the filter writes the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dmarc.hpp"
#include "from_domain.hpp"
#include "header_rules.hpp"
#include "header_walk.hpp"
#include "settings.hpp"
#include "signatures.hpp"

// The largest header block held, its empty line counted.
inline constexpr std::size_t HEADER_BLOCK_MAX = 256 * 1024;

// The lookup of the From domain's DMARC policy: dmarc_lookup, or a
// test's stand-in.
using dmarc_lookup_fn = dmarc_result (*)(std::string_view from_domain, int deadline_ms);

// A signature header of the held block.
struct held_signature {
  std::uint32_t at; // the field, whole, in the block
  std::uint32_t size;
  bool arc; // ARC-Message-Signature; else DKIM-Signature
};

// Why a block was filtered as without -k.
enum class beyond_bound : unsigned char { none, size, names, signatures };

// One message's block, allocated once before anything is read.
struct signed_block {
  std::size_t bound; // the most bytes held: HEADER_BLOCK_MAX, or fewer in the tests
  std::size_t size;  // the bytes held
  header_walk walk;  // a walk of its own, which tells where each header ends
  bool in_header;    // a header began at header_at
  std::size_t header_at;
  std::size_t end; // after its empty line, once the block has ended
  bool blank_crlf; // that line is CR LF
  beyond_bound beyond;

  std::size_t signature_count;
  held_signature signatures[SIGNATURES_MAX];
  std::size_t from_count; // From fields: the domain counts only where there is one
  std::uint32_t from_at, from_size;

  // What weigh_signatures found.
  from_domain from;
  bool conflict;      // the rules would break a signature that counts
  bool looked_up;     // so the From domain's policy was asked for
  bool honoured;      // and the signatures win
  dmarc_result dmarc; // where looked_up

  signed_names names; // of the signatures that count
  char bytes[HEADER_BLOCK_MAX];
};

// A block of at most bound bytes (bound <= HEADER_BLOCK_MAX). A refused
// allocation ends the process. Given back with std::free.
signed_block *new_signed_block(std::size_t bound);

enum class hold_result : unsigned char {
  more,   // all taken; the block goes on
  ended,  // the block and its empty line are held, and what was taken after them
  beyond, // it outgrew a bound: filter what is held as without -k
};

// Takes the next n bytes of the message, or as many as fit; *taken says
// how many. Each header is looked at once it is whole: the signatures
// and the From field are noted.
hold_result hold_piece(signed_block &b, const char *data, std::size_t n, std::size_t &taken);

// The input has ended within the block: its last header ends here.
hold_result hold_end(signed_block &b);

// Once the block has ended, or the input within it: which signatures
// count (a well-formed DKIM-Signature whose d= may be aligned with the
// From domain, and the ARC-Message-Signature of the highest instance),
// what they cover, whether the rules of these settings would break them,
// and, only where they would, what the From domain's DMARC policy says
// (enforced or unanswered: the signatures win). False where their names
// outgrow the bound: filter the block as without -k.
bool weigh_signatures(signed_block &b, filter_rules &rules, const run_settings &settings,
                      dmarc_lookup_fn lookup);

// The header lines of the block after the envelope line, with the empty
// line where the block has ended.
std::string_view held_headers(const signed_block &b);

// Where a first line "From sender date" ends: the envelope line an MTA
// puts before the message on a pipe, which the mailer drops only while it
// is the first line. 0 when there is none.
std::size_t envelope_end(const char *bytes, std::size_t n);

// How many bytes of headers begin with white space, continuing nothing:
// the list's lines go after them, or such a line would continue ours.
std::size_t leading_continuation(std::string_view headers);

// Says in the mail log what the members' copies lack because of -k, or
// why -k did not have its way: each list line left out, by name; a block
// filtered as without -k, beyond a bound; a policy lookup unanswered; a
// signature the list's rules broke, its domain not enforcing DMARC.
void log_keep_signed(signed_block &b, const filter_rules &rules, const run_settings &settings);

// With the signatures honoured, for each header of the block from the
// top: whether it stays although the rules remove it, as one of the
// bottom fields of its name that a signature covers.
bool stays_signed(signed_block &b, const char *line, std::size_t len);

// With the signatures honoured: whether the list's line of edit e is
// left out. Where a signature lists its name more often than the block
// has fields of it, the verifier, taking fields from the bottom, would
// find ours where the signer found none. For -a and -I that means a
// signature listing the name at all: a signed field is kept, so the name
// is present, and the signed field of -I stands.
bool leaves_out(signed_block &b, const header_edit &e);
