// -k's reading of a signature's tags: which signatures a verifier can
// count. One that it cannot is worth nothing to the poster, and the
// list's rules then win over it; one that it can must be read as the
// verifier reads it. (What -k keeps of a whole message, fed in every way,
// is in header_filter_test's table.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signatures.hpp"

namespace {

struct tags_row {
  const char *name;
  std::string field;
  bool well_formed;
  std::string domain = "example.com";
  unsigned instance = 0;
};

void PrintTo(const tags_row &r, std::ostream *os) {
  *os << r.name;
}

const std::string needed = " a=rsa-sha256; d=example.com; s=sel; bh=Zm9v; b=YmFy;";

// clang-format off
const std::vector<tags_row> &rows() {
  static const std::vector<tags_row> table = {
    {"dkim_complete", "DKIM-Signature: v=1;" + needed + " h=from:to", true},
    {"dkim_as_signers_fold_it",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com;\r\n\ts=sel;"
     " t=1766398542; bh=Zm9v\r\n\tYmFy=; h=Date:\r\n\tFrom:Subject; b=YmF\r\n\tyYmF6\r\n", true},
    {"dkim_tags_in_any_order_trailing_semicolon",
     "DKIM-Signature: h=to:FROM; b=YmFy; bh=Zm9v; s=sel; d=example.com; a=rsa-sha256; v=1;", true},
    {"dkim_blanks_around_names_and_values",
     "DKIM-Signature:v = 1 ;" + needed + " h = to : from ", true},
    {"dkim_empty_tags_between", "DKIM-Signature: v=1;;" + needed + " ; h=from", true},
    {"dkim_unknown_tags_ignored", "DKIM-Signature: v=1;" + needed + " h=from; x-new=1; z=a|b", true},
    {"dkim_domain_folded", "DKIM-Signature: v=1; a=r; d=exa\n mple.com; s=s; bh=x; b=y; h=from", true},
    {"dkim_domain_in_any_case", "DKIM-Signature: v=1; a=r; d=Mail.Example.COM; s=s; bh=x; b=y; h=from", true,
     "Mail.Example.COM"},
    {"dkim_without_v", "DKIM-Signature:" + needed + " h=from", false},
    {"dkim_of_version_2", "DKIM-Signature: v=2;" + needed + " h=from", false},
    {"dkim_version_1_0", "DKIM-Signature: v=1.0;" + needed + " h=from", false},
    {"dkim_without_a", "DKIM-Signature: v=1; d=example.com; s=sel; bh=Zm9v; b=YmFy; h=from", false},
    {"dkim_without_b", "DKIM-Signature: v=1; a=r; d=example.com; s=sel; bh=Zm9v; h=from", false},
    {"dkim_without_bh", "DKIM-Signature: v=1; a=r; d=example.com; s=sel; b=YmFy; h=from", false},
    {"dkim_without_d", "DKIM-Signature: v=1; a=r; s=sel; bh=Zm9v; b=YmFy; h=from", false, ""},
    {"dkim_with_an_empty_d", "DKIM-Signature: v=1; a=r; d=; s=sel; bh=Zm9v; b=YmFy; h=from", false, ""},
    {"dkim_without_s", "DKIM-Signature: v=1; a=r; d=example.com; bh=Zm9v; b=YmFy; h=from", false},
    {"dkim_without_h", "DKIM-Signature: v=1;" + needed, false},
    {"dkim_h_without_from", "DKIM-Signature: v=1;" + needed + " h=to:subject:reply-to", false},
    {"dkim_h_with_from_in_a_longer_name", "DKIM-Signature: v=1;" + needed + " h=from-x:xfrom", false},
    {"dkim_a_tag_twice", "DKIM-Signature: v=1;" + needed + " h=from; s=other", false},
    {"dkim_h_twice", "DKIM-Signature: v=1;" + needed + " h=from; h=to", false},
    {"dkim_an_unknown_tag_twice", "DKIM-Signature: v=1;" + needed + " h=from; x=1; x=2", false},
    {"dkim_tag_names_are_case_sensitive", "DKIM-Signature: V=1;" + needed + " h=from", false},
    {"dkim_a_tag_without_equals", "DKIM-Signature: v=1;" + needed + " h=from; junk", false},
    {"dkim_a_value_without_a_name", "DKIM-Signature: v=1;" + needed + " h=from; =x", false},
    {"dkim_a_blank_inside_a_name", "DKIM-Signature: v=1;" + needed + " h=from; b h=x", false},
    {"dkim_domain_longer_than_a_domain",
     "DKIM-Signature: v=1; a=r; d=" + std::string(254, 'd') + "; s=s; bh=x; b=y; h=from", false, ""},
    {"arc_complete", "ARC-Message-Signature: i=1;" + needed + " h=from:to", true, "example.com", 1},
    {"arc_instance_50", "ARC-Message-Signature: i=50;" + needed + " h=to", true, "example.com", 50},
    {"arc_needs_no_from", "ARC-Message-Signature: i=2;" + needed + " h=subject", true, "example.com", 2},
    {"arc_without_i", "ARC-Message-Signature:" + needed + " h=from", false},
    {"arc_instance_0", "ARC-Message-Signature: i=0;" + needed + " h=from", false},
    {"arc_instance_51", "ARC-Message-Signature: i=51;" + needed + " h=from", false},
    {"arc_instance_not_a_number", "ARC-Message-Signature: i=one;" + needed + " h=from", false},
    {"arc_instance_twice", "ARC-Message-Signature: i=1; i=2;" + needed + " h=from", false},
    {"arc_without_bh", "ARC-Message-Signature: i=1; a=r; d=example.com; s=sel; b=YmFy; h=from", false},
  };
  return table;
}
// clang-format on

class signature_tags_table : public ::testing::TestWithParam<tags_row> {};

TEST_P(signature_tags_table, as_a_verifier_reads_them) {
  const tags_row &r = GetParam();
  bool arc = r.field.starts_with("ARC");
  signature_tags t;
  read_tags(r.field.data(), r.field.size(), arc, t);
  EXPECT_EQ(t.well_formed, r.well_formed);
  if (!r.domain.empty()) {
    EXPECT_EQ(t.domain_view(), r.domain);
  }
  if (r.well_formed) {
    EXPECT_EQ(t.instance, r.instance);
  }
}

INSTANTIATE_TEST_SUITE_P(signatures, signature_tags_table, ::testing::ValuesIn(rows()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
