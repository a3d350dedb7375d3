// A table of messages for the filter core, fed in every way a reader may
// deliver them: a byte at a time, a few bytes, split at each point (and
// at each pair of points, for short ones), whole, and through
// filter_stream from real descriptors; and held against the model. The
// output always goes to a real descriptor and is read back. A test file
// gives its rows with INSTANTIATE_TEST_SUITE_P(name, filter_table, ...);
// the tests are in filter_table.cpp.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "fd.hpp"
#include "header_filter.hpp"

std::string rep(std::size_t n, char c);

// -r: Reply-To headers removed, or kept.
enum class reply_to { kept, removed };

// A header word of -A, -a or -I, as the command line gives it.
struct edit_word {
  header_edit::kind_t kind;
  std::string line;
};

struct message_case {
  const char *name;
  reply_to reply = reply_to::kept;
  std::optional<std::string> xloop = {}; // the value of -x
  std::string input = {};
  std::string expected = {};
  std::vector<edit_word> edits = {};
  bool keep_signed = false;
  std::size_t block_max = HEADER_BLOCK_MAX;
  // -k where the rules break a signature that counts: what the From
  // domain's DMARC policy says, and how many times it is asked for.
  dmarc_verdict dmarc = dmarc_verdict::enforced;
  unsigned lookups = 0;
};

// Rows are passed by address: each test of a parameterised suite keeps its
// own copy of its parameter, and the long rows hold megabytes.
class filter_table : public ::testing::TestWithParam<const message_case *> {
protected:
  const message_case &row() const {
    return *GetParam();
  }
};

// The DMARC lookup of -k, as a row has it answer; never the DNS.
dmarc_result fake_lookup(std::string_view from_domain, int deadline_ms);
inline dmarc_verdict fake_verdict = dmarc_verdict::enforced;
inline unsigned fake_lookups = 0;
