// Whether the From domain of a posting enforces DMARC. With -k the
// poster's DKIM signatures are kept intact so that the list's copies
// still pass DMARC; but a broken signature costs the poster only where
// the From domain asks receivers to reject or quarantine mail that fails.
// So where the list's rules and an aligned signature conflict, the
// policy of the From domain decides: enforced, or no answer, and the
// signatures win; p=none or no record, and the list's rules do.
//
// Nothing here runs unless called, and nothing allocates.
#pragma once

#include <cstddef>
#include <string_view>

#include "from_domain.hpp"

// Whether a signature's d= domain may be aligned with the From domain
// without asking the DNS: the two are the same domain, or they share at
// least their last two labels, in any letter case and with a trailing dot
// ignored. This holds wherever DMARC's relaxed alignment holds (and for a
// few more, such as two domains under co.uk), so a false answer is sure.
bool may_align(std::string_view signer_d, std::string_view from_domain);

// A tag of a DMARC record that holds a policy.
enum class dmarc_policy : unsigned char { absent, none, quarantine, reject, invalid };

struct dmarc_record {
  dmarc_policy p, sp, np;
  char psd; // 'y', 'n' or 'u' (the default, and any other value)
};

// Reads a TXT record (its character-strings joined): true when it is a
// DMARC record, that is, it begins with v=DMARC1 (blanks around the
// equals sign, "v" in either case), and then rec holds its p, sp, np and
// psd tags. Tag names and policy values are read in any letter case, and
// where a tag is repeated the strictest value counts: where the record is
// unclear, the poster's signatures win. Unknown tags are ignored; t=y (a
// test of the policy) too, since receivers that predate it apply the
// policy as written.
bool read_dmarc_record(const char *text, std::size_t size, dmarc_record &rec);

enum class dmarc_verdict : unsigned char {
  enforced,     // p, sp or np, as it applies, is reject or quarantine
  not_enforced, // it is none, or the From domain has no DMARC record
  unanswered,   // a timeout, SERVFAIL or malformed answer, or no usable domain
};

inline constexpr int DMARC_DEADLINE_MS = 5000; // the default, and the most allowed
inline constexpr std::size_t DMARC_NOTE_MAX = 400;

struct dmarc_result {
  dmarc_verdict verdict;
  // Names asked: at most 8 for the walk, and one more where whether the
  // From domain exists decides between sp= and np=.
  unsigned questions;
  // Datagrams sent: each server asked, and each second try, counted.
  unsigned queries;
  // For the mail log, in plain ASCII: "p=reject at _dmarc.example.com",
  // "no DMARC record", "no answer from 10.0.0.53 within 5 s".
  char note[DMARC_NOTE_MAX];
};

// The DMARC policy that applies to mail from from_domain, found as RFC
// 9989 has receivers find it: the domain's own _dmarc record, else that
// of its organisational domain or public suffix domain, found by the DNS
// tree walk. The whole lookup ends within deadline_ms (at most 5 s; more
// is taken as 5 s), whatever the servers of /etc/resolv.conf do; every
// failure, a refused socket included, is unanswered, never an error of
// the posting.
dmarc_result dmarc_lookup(std::string_view from_domain, int deadline_ms = DMARC_DEADLINE_MS);
