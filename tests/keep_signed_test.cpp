// -k: what it keeps of a whole message and which of the list's lines it
// leaves out, fed in every way a reader may deliver it (filter_table.hpp);
// and its reading of a signature's tags: which signatures a verifier can
// count. One that it cannot is worth nothing to the poster, and the
// list's rules then win over it; one that it can must be read as the
// verifier reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_table.hpp"
#include "signatures.hpp"

namespace {

using test_support::PrintTo;

using namespace std::string_literals;

// --- -k on whole messages ----------------------------------------------------

// Signed names, one more than -k holds: "sender:n1:n2:...".
const std::string many_names = [] {
  std::string names = "sender";
  for (std::size_t i = 1; i <= SIGNED_NAMES_MAX; ++i)
    names += ":n" + std::to_string(i);
  return names;
}();

// A DKIM-Signature a verifier can count, of d=domain, over the names given.
std::string dkim(const std::string &names, const std::string &domain = "example.com") {
  return "DKIM-Signature: v=1; a=rsa-sha256; d=" + domain + "; s=s; bh=x=; b=y=; h=" + names;
}
std::string arc(int instance, const std::string &names) {
  return "ARC-Message-Signature: i=" + std::to_string(instance) +
         "; a=rsa-sha256; d=example.com; s=s; bh=x=; b=y=; h=" + names;
}
// Different names of exactly the bytes -k holds: from, sender, fifteen of
// 1024 bytes and one of the rest.
const std::string names_of_the_bound = [] {
  std::string names = "from:sender";
  std::size_t bytes = 4 + 6;
  for (char c = 'a'; c < 'a' + 15; ++c, bytes += 1024)
    names += ":" + rep(1024, c);
  return names + ":" + rep(SIGNED_NAME_BYTES - bytes, 'z');
}();

const std::vector<message_case> &signed_cases() {
  // clang-format off
  static const std::vector<message_case> table = {
      // -k: the bottom instances of each name a signature lists stay; the
      // list's lines go to the top, after an envelope line, unless a
      // signature lists their name more often than the block has it.
      // Without a From domain to align with, every well-formed signature
      // counts, and with nobody to ask, the signatures win.
      {.name = "signed_bottom_instances_kept",
       .xloop = "list@example.org",
       .input = "Received: top\nReceived: middle\n\tfolded\n" + dkim("from:received:RECEIVED:x-loop") +
                "\nReceived: bottom\nX-Loop: other\nX-Loop-Check: 1\nSubject: s\n\nbody\n",
       .expected = "X-Loop: list@example.org\nPrecedence: bulk\nReceived: middle\n\tfolded\n" +
                   dkim("from:received:RECEIVED:x-loop") +
                   "\nReceived: bottom\nX-Loop: other\nSubject: s\n\nbody\n",
       .keep_signed = true},
      {.name = "signed_our_lines_after_the_envelope_line",
       .input = "From alice@example.com Tue Dec 22 10:15:42 2026\nSender: a\n" + dkim("from:sender") +
                "\nFrom: a\n\nbody\n",
       .expected =
           "From alice@example.com Tue Dec 22 10:15:42 2026\nList-Id: <l>\nPrecedence: bulk\n"
           "Sender: a\n" + dkim("from:sender") + "\nFrom: a\n\nbody\n",
       .edits = {{header_edit::add, "List-Id: <l>"}},
       .keep_signed = true},
      {.name = "signed_unsigned_block_lines_at_the_top",
       .reply = reply_to::removed,
       .input = "Received: x\nReply-To: r\nSubject: s\n\nbody\n",
       .expected = "List-Id: <l>\nPrecedence: bulk\nSubject: s\n\nbody\n",
       .edits = {{header_edit::add, "List-Id: <l>"}},
       .keep_signed = true},
      {.name = "signed_absence_leaves_the_added_line_out",
       .input = dkim("from:list-id:list-id:list-post") + "\nList-Id: <relayed>\nFrom: a\n\n",
       .expected = "List-Help: <h>\nPrecedence: bulk\n" + dkim("from:list-id:list-id:list-post") +
                   "\nList-Id: <relayed>\nFrom: a\n\n",
       .edits = {{header_edit::add, "List-Id: <l>"},
                 {header_edit::add, "List-Post: <p>"},
                 {header_edit::add, "List-Help: <h>"}},
       .keep_signed = true},
      {.name = "signed_instance_present_the_added_line_stays",
       .input = dkim("from:list-id") + "\nList-Id: <relayed>\nFrom: a\n\n",
       .expected = "List-Id: <l>\nPrecedence: bulk\n" + dkim("from:list-id") +
                   "\nList-Id: <relayed>\nFrom: a\n\n",
       .edits = {{header_edit::add, "List-Id: <l>"}},
       .keep_signed = true},
      {.name = "signed_counted_per_signature_not_summed",
       .input = dkim("list-id:from") + "\n" + arc(1, "from:List-Id") + "\nList-Id: <relayed>\n\n",
       .expected = "List-Id: <l>\nPrecedence: bulk\n" + dkim("list-id:from") + "\n" +
                   arc(1, "from:List-Id") + "\nList-Id: <relayed>\n\n",
       .edits = {{header_edit::add, "List-Id: <l>"}},
       .keep_signed = true},
      {.name = "signed_every_signature_read_not_only_the_first",
       .input = dkim("from") + "\n" + dkim("from:list-id") + "\nFrom: a\n\n",
       .expected = "Precedence: bulk\n" + dkim("from") + "\n" + dkim("from:list-id") + "\nFrom: a\n\n",
       .edits = {{header_edit::add, "List-Id: <l>"}},
       .keep_signed = true},
      {.name = "signed_replace_left_out_where_its_name_is_signed",
       .input = "Reply-To: poster\nReply-To: second\n" + dkim("from:reply-to") + "\nList-Id: <x>\n\n",
       .expected = "List-Id: <l>\nPrecedence: bulk\nReply-To: second\n" + dkim("from:reply-to") +
                   "\n\n",
       .edits = {{header_edit::replace, "Reply-To: list@example.org"},
                 {header_edit::replace, "List-Id: <l>"}},
       .keep_signed = true},
      {.name = "signed_add_if_absent_left_out_where_its_name_is_listed",
       .reply = reply_to::removed,
       .input = dkim("from:reply-to:list-post") + "\nReply-To: r\nSubject: s\n\n",
       .expected = "List-Help: <h>\nPrecedence: bulk\n" + dkim("from:reply-to:list-post") +
                   "\nReply-To: r\nSubject: s\n\n",
       .edits = {{header_edit::add_if_absent, "Reply-To: list@example.org"},
                 {header_edit::add_if_absent, "List-Post: <p>"},
                 {header_edit::add_if_absent, "List-Help: <h>"},
                 {header_edit::add_if_absent, "Subject: kept"}},
       .keep_signed = true},
      {.name = "signed_precedence_twice_and_its_absence",
       .input = dkim("from:precedence") + "\nPrecedence: list\nPrecedence: junk\n\n",
       .expected = "Precedence: bulk\n" + dkim("from:precedence") + "\nPrecedence: junk\n\n",
       .keep_signed = true},
      // The guards against loops and autoresponders are the list's: X-Loop
      // and Precedence are added where a signature signed their absence.
      {.name = "signed_absence_of_precedence_added_all_the_same",
       .xloop = "l",
       .input = dkim("from:precedence:x-loop:x-loop") + "\nX-Loop: l\n\n",
       .expected = "X-Loop: l\nPrecedence: bulk\n" + dkim("from:precedence:x-loop:x-loop") +
                   "\nX-Loop: l\n\n",
       .keep_signed = true},
      {.name = "signed_names_with_folding_white_space_anywhere",
       .input = "DKIM-Signature: v=1; a=rsa-sha256; d=exa\r\n mple.com; s=s; bh=a=; H=received;"
                "\r\n\th\r\n =\tfrom:Send\r\n er \r\n :Re\r\n ceived ; b=c\r\nReceived: a\r\n"
                "Received: b\r\nSender: s\r\n\r\nbody",
       .expected = "Precedence: bulk\r\nDKIM-Signature: v=1; a=rsa-sha256; d=exa\r\n mple.com; "
                   "s=s; bh=a=; H=received;\r\n\th\r\n =\tfrom:Send\r\n er \r\n :Re\r\n ceived ; "
                   "b=c\r\nReceived: b\r\nSender: s\r\n\r\nbody",
       .keep_signed = true},
      {.name = "signed_field_names_without_blanks_before_the_colon",
       .input = "Sender : spaced\nSender: a\n" + dkim("from:sender:sender:sender") + "\n\n",
       .expected = "Precedence: bulk\nSender : spaced\nSender: a\n" +
                   dkim("from:sender:sender:sender") + "\n\n",
       .edits = {{header_edit::add_if_absent, "Sender: list"}},
       .keep_signed = true},
      {.name = "signed_block_that_never_ends",
       .input = "From a@b Tue\nReceived: x\n" + dkim("from:received") + "\nReceived: y\nSender: z",
       .expected = "From a@b Tue\n" + dkim("from:received") + "\nReceived: y\n",
       .edits = {{header_edit::add, "List-Id: <l>"}},
       .keep_signed = true},
      {.name = "signed_block_beyond_the_bound_filtered_as_without",
       .input = "Sender: a\n" + dkim("from:sender") + "\nX-Filler: " + rep(100, 'f') + "\n\nbody\n",
       .expected = dkim("from:sender") + "\nX-Filler: " + rep(100, 'f') +
                   "\nList-Id: <l>\nPrecedence: bulk\n\nbody\n",
       .edits = {{header_edit::add, "List-Id: <l>"}},
       .keep_signed = true,
       .block_max = 100},
      {.name = "signed_block_beyond_the_bound_adds_what_its_signatures_would_leave_out",
       .input = dkim("from:list-id:precedence") + "\nX-Filler: " + rep(100, 'f') + "\n\n",
       .expected = dkim("from:list-id:precedence") + "\nX-Filler: " + rep(100, 'f') +
                   "\nList-Id: <l>\nPrecedence: bulk\n\n",
       .edits = {{header_edit::add, "List-Id: <l>"}},
       .keep_signed = true,
       .block_max = 100},
      {.name = "signed_add_if_absent_on_an_unsigned_posting_that_has_the_name",
       .input = "List-Id: <relayed>\nFrom: a\n\nbody\n",
       .expected = "Precedence: bulk\nList-Id: <relayed>\nFrom: a\n\nbody\n",
       .edits = {{header_edit::add_if_absent, "List-Id: <x>"}},
       .keep_signed = true},
      {.name = "signed_block_of_exactly_the_bound",
       .input = "Sender: a\n" + dkim("from:sender") + "\n\nbody\n",
       .expected = "Precedence: bulk\nSender: a\n" + dkim("from:sender") + "\n\nbody\n",
       .keep_signed = true,
       .block_max = ("Sender: a\n" + dkim("from:sender") + "\n\n").size()},
      {.name = "signed_block_one_byte_beyond_the_bound",
       .input = "Sender: a\n" + dkim("from:sender") + "\r\n\r\nbody\n",
       .expected = dkim("from:sender") + "\r\nPrecedence: bulk\r\n\r\nbody\n",
       .keep_signed = true,
       .block_max = ("Sender: a\n" + dkim("from:sender") + "\r\n\r\n").size() - 1},
      {.name = "signed_too_many_names_filtered_as_without",
       .input = dkim("from:" + many_names) + "\nSender: a\n\n",
       .expected = dkim("from:" + many_names) + "\nPrecedence: bulk\n\n",
       .keep_signed = true},
      // The bound is on the bytes of different names: a name listed again
      // costs nothing, and the names may fill the bound exactly.
      {.name = "signed_names_filling_the_bound_one_listed_again",
       .input = dkim(names_of_the_bound + ":" + names_of_the_bound.substr(names_of_the_bound.rfind(':') + 1)) +
                "\nSender: a\n\n",
       .expected = "Precedence: bulk\n" +
                   dkim(names_of_the_bound + ":" + names_of_the_bound.substr(names_of_the_bound.rfind(':') + 1)) +
                   "\nSender: a\n\n",
       .keep_signed = true},
      // What counts: a well-formed DKIM-Signature whose d= may be aligned
      // with the From domain, and the ARC-Message-Signature of the highest
      // instance. Breaking any other costs the poster nothing.
      {.name = "signed_by_a_domain_not_aligned_with_from_counts_for_nothing",
       .input = dkim("from:sender", "other.example.net") + "\nFrom: a@example.com\nSender: s\n\n",
       .expected = "List-Id: <l>\nPrecedence: bulk\n" + dkim("from:sender", "other.example.net") +
                   "\nFrom: a@example.com\n\n",
       .edits = {{header_edit::add, "List-Id: <l>"}},
       .keep_signed = true},
      {.name = "signed_malformed_signatures_count_for_nothing",
       .input = "DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=s; b=y=; h=from:sender\n"
                "DKIM-Signature: v=2; a=rsa-sha256; d=example.com; s=s; bh=x=; b=y=; h=from:sender\n"
                "DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=s; bh=x=; b=y=; h=sender\n"
                "DKIM-Signature: v=1; a=r; d=example.com; s=s; bh=x=; b=y=; h=from:sender; b=z\n"
                "DKIM-Signature: v=1; a=r; d=example.com; s=s; bh=x=; b=y=; h=from:sender; oops\n"
                "ARC-Message-Signature: i=51; a=r; d=example.com; s=s; bh=x=; b=y=; h=from:sender\n"
                "From: a@example.com\nSender: s\n\n",
       .expected = "Precedence: bulk\n"
                   "DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=s; b=y=; h=from:sender\n"
                   "DKIM-Signature: v=2; a=rsa-sha256; d=example.com; s=s; bh=x=; b=y=; h=from:sender\n"
                   "DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=s; bh=x=; b=y=; h=sender\n"
                   "DKIM-Signature: v=1; a=r; d=example.com; s=s; bh=x=; b=y=; h=from:sender; b=z\n"
                   "DKIM-Signature: v=1; a=r; d=example.com; s=s; bh=x=; b=y=; h=from:sender; oops\n"
                   "ARC-Message-Signature: i=51; a=r; d=example.com; s=s; bh=x=; b=y=; h=from:sender\n"
                   "From: a@example.com\n\n",
       .keep_signed = true},
      {.name = "signed_arc_only_the_highest_instance_counts",
       .input = arc(1, "from:sender") + "\n" + arc(2, "from:subject") +
                "\nFrom: a@example.com\nSender: s\nSubject: t\n\n",
       .expected = "Precedence: bulk\n" + arc(1, "from:sender") + "\n" + arc(2, "from:subject") +
                   "\nFrom: a@example.com\nSubject: t\n\n",
       .keep_signed = true},
      // Where the rules and a signature that counts conflict, the From
      // domain's DMARC policy decides: enforced or unanswered, and the
      // signatures win; none or no record, and the rules do. The list's
      // lines go to the top either way.
      {.name = "signed_aligned_by_two_labels_enforced",
       .input = dkim("from:sender:list-id") + "\nFrom: a@mail.example.com\nSender: s\n\n",
       .expected = "Precedence: bulk\n" + dkim("from:sender:list-id") +
                   "\nFrom: a@mail.example.com\nSender: s\n\n",
       .edits = {{header_edit::add, "List-Id: <l>"}},
       .keep_signed = true,
       .lookups = 1},
      {.name = "signed_aligned_not_enforced_the_rules_win",
       .input = dkim("from:sender:list-id") + "\nFrom: a@example.com\nSender: s\n\n",
       .expected = "List-Id: <l>\nPrecedence: bulk\n" + dkim("from:sender:list-id") +
                   "\nFrom: a@example.com\n\n",
       .edits = {{header_edit::add, "List-Id: <l>"}},
       .keep_signed = true,
       .dmarc = dmarc_verdict::not_enforced,
       .lookups = 1},
      {.name = "signed_aligned_unanswered_the_signatures_win",
       .input = dkim("from:sender") + "\nFrom: a@example.com\nSender: s\n\n",
       .expected = "Precedence: bulk\n" + dkim("from:sender") + "\nFrom: a@example.com\nSender: s\n\n",
       .keep_signed = true,
       .dmarc = dmarc_verdict::unanswered,
       .lookups = 1},
      {.name = "signed_no_conflict_no_lookup",
       .reply = reply_to::removed,
       .input = dkim("from:subject:list-id") + "\nFrom: a@example.com\nSubject: s\nReply-To: r\n"
                "List-Id: <relayed>\n\n",
       .expected = "List-Id: <l>\nPrecedence: bulk\n" + dkim("from:subject:list-id") +
                   "\nFrom: a@example.com\nSubject: s\nList-Id: <relayed>\n\n",
       .edits = {{header_edit::add, "List-Id: <l>"}},
       .keep_signed = true,
       .dmarc = dmarc_verdict::not_enforced},
      {.name = "signed_two_from_fields_no_domain_to_ask_for",
       .input = dkim("from:sender") + "\nFrom: a@example.com\nFrom: b@example.com\nSender: s\n\n",
       .expected = "Precedence: bulk\n" + dkim("from:sender") +
                   "\nFrom: a@example.com\nFrom: b@example.com\nSender: s\n\n",
       .keep_signed = true,
       .dmarc = dmarc_verdict::not_enforced},
      // A first header line that begins with white space continues
      // nothing: the list's lines go below it, or it would continue ours
      // (X-Loop: list@example.org evil, and a loop let through).
      {.name = "signed_leading_white_space_stays_above_our_lines",
       .xloop = "list@example.org",
       .input = "From a@b Tue\n evil\n\tmore\n" + dkim("from:precedence") + "\nFrom: a\n\n",
       .expected = "From a@b Tue\n evil\n\tmore\nX-Loop: list@example.org\nPrecedence: bulk\n" +
                   dkim("from:precedence") + "\nFrom: a\n\n",
       .keep_signed = true},
  };
  // clang-format on
  return table;
}

INSTANTIATE_TEST_SUITE_P(signed, filter_table,
                         ::testing::ValuesIn(test_support::row_addresses(signed_cases())),
                         test_support::row_name);

// --- The tags of a signature ----------------------------------------------------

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
