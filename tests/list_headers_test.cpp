// The headers a list adds, replaces and keeps, through the built binary:
// -A, -a and -I, each row run in the stream form and in the hand-off form
// (the mailer is cat, so what it is handed comes out on standard output).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "expect_run.hpp"
#include "run_binary.hpp"

using test_support::expect_run;
using test_support::run_options;
using test_support::run_quorvenal;

namespace {

struct header_row {
  const char *name;
  std::vector<std::string> args;
  std::string input;
  std::string out;
};

void PrintTo(const header_row &r, std::ostream *os) {
  *os << r.name;
}

// A posting as a list receives it.
const std::string posting = "Return-Path: <alice@example.com>\n"
                            "Received: from mx.example.org\n\tby lists.example.org\n"
                            "From: Alice <alice@example.com>\n"
                            "To: list@example.org\n"
                            "Subject: hello\n"
                            "Reply-To: Alice <alice@example.com>\n"
                            "List-Id: <other.example.net>\n"
                            "\nbody\n";
const std::string posting_kept = "From: Alice <alice@example.com>\n"
                                 "To: list@example.org\n"
                                 "Subject: hello\n"
                                 "Reply-To: Alice <alice@example.com>\n"
                                 "List-Id: <other.example.net>\n";
const std::string bulk_body = "Precedence: bulk\n\nbody\n";
const std::string bulk_end = "Precedence: bulk\n\n"; // and no body

// The words of the list headers a list admin copies from the manual page.
const std::string list_id = "List-Id: Example discussion <list.example.org>";
const std::string list_post = "List-Post: <mailto:list@example.org>";
const std::string list_help = "List-Help: <mailto:list-request@example.org?subject=help>";
const std::string list_unsubscribe =
    "List-Unsubscribe: <mailto:list-request@example.org?subject=unsubscribe>";
const std::string list_archive = "List-Archive: <https://lists.example.org/list/>";

std::string crlf(const std::string &lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

class list_headers : public ::testing::TestWithParam<header_row> {};

TEST_P(list_headers, stream_form) {
  run_options o;
  o.args = GetParam().args;
  o.input = GetParam().input;
  expect_run(run_quorvenal(o), 0, GetParam().out, "");
}

TEST_P(list_headers, hand_off_form) {
  run_options o;
  o.args = GetParam().args;
  o.args.insert(o.args.end(), {"--", "/bin/cat"});
  o.input = GetParam().input;
  expect_run(run_quorvenal(o), 0, GetParam().out, "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(rows, list_headers, ::testing::Values(
    header_row{.name = "add_one", .args = {"-A", list_id}, .input = posting, .out = posting_kept + list_id + "\n" + bulk_body},
    header_row{.name = "add_long_form", .args = {"--add", list_id}, .input = posting, .out = posting_kept + list_id + "\n" + bulk_body},
    header_row{.name = "add_long_form_with_equals", .args = {"--add=" + list_id}, .input = posting, .out = posting_kept + list_id + "\n" + bulk_body},
    header_row{.name = "the_list_headers_in_order_then_x_loop", .args = {"-A", list_id, "-A", list_post, "-x", "list@example.org", "-A", list_help, "-A", list_unsubscribe, "-A", list_archive}, .input = posting, .out = posting_kept + list_id + "\n" + list_post + "\n" + list_help + "\n" + list_unsubscribe + "\n" + list_archive + "\nX-Loop: list@example.org\n" + bulk_body},
    header_row{.name = "in_a_crlf_block", .args = {"-A", list_id, "-I", list_post}, .input = crlf(posting), .out = crlf(posting_kept + list_id + "\n" + list_post + "\n" + bulk_body)},
    header_row{.name = "block_that_never_ends", .args = {"-A", list_id, "-a", list_help, "-I", list_post}, .input = "Subject: s\nList-Post: <old>\n", .out = "Subject: s\n"},
    header_row{.name = "replace_removes_every_one_and_adds", .args = {"-I", "List-Id: <list.example.org>"}, .input = posting, .out = "From: Alice <alice@example.com>\nTo: list@example.org\nSubject: hello\nReply-To: Alice <alice@example.com>\nList-Id: <list.example.org>\n" + bulk_body},
    header_row{.name = "replace_long_form_with_equals", .args = {"--replace=Reply-To: list@example.org"}, .input = posting, .out = "From: Alice <alice@example.com>\nTo: list@example.org\nSubject: hello\nList-Id: <other.example.net>\nReply-To: list@example.org\n" + bulk_body},
    header_row{.name = "replace_with_only_the_name_removes", .args = {"-I", "List-Id:"}, .input = posting, .out = "From: Alice <alice@example.com>\nTo: list@example.org\nSubject: hello\nReply-To: Alice <alice@example.com>\n" + bulk_body},
    header_row{.name = "replace_with_blanks_after_the_name_removes", .args = {"-I", "list-id: \t "}, .input = posting, .out = "From: Alice <alice@example.com>\nTo: list@example.org\nSubject: hello\nReply-To: Alice <alice@example.com>\n" + bulk_body},
    header_row{.name = "replace_a_table_name", .args = {"-I", "Received: by the list"}, .input = posting, .out = posting_kept + "Received: by the list\n" + bulk_body},
    header_row{.name = "replace_a_name_longer_than_the_table_s", .args = {"-I", "List-Unsubscribe-Post: List-Unsubscribe=One-Click"}, .input = "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n\tfolded\nList-Unsubscribe-Posted: kept\nSubject: s\n\n", .out = "List-Unsubscribe-Posted: kept\nSubject: s\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\n" + bulk_end},
    header_row{.name = "add_if_absent_absent", .args = {"-a", list_help}, .input = posting, .out = posting_kept + list_help + "\n" + bulk_body},
    header_row{.name = "add_if_absent_present", .args = {"--add-if-absent", "List-Id: <list.example.org>"}, .input = posting, .out = posting_kept + bulk_body},
    header_row{.name = "add_if_absent_of_a_name_r_removes", .args = {"-r", "-a", "Reply-To: list@example.org"}, .input = posting, .out = "From: Alice <alice@example.com>\nTo: list@example.org\nSubject: hello\nList-Id: <other.example.net>\nReply-To: list@example.org\n" + bulk_body},
    header_row{.name = "add_if_absent_of_a_table_name", .args = {"-a", "Sender: list-owner@example.org"}, .input = "Sender: alice@example.com\nSubject: s\n\n", .out = "Subject: s\nSender: list-owner@example.org\n" + bulk_end},
    header_row{.name = "add_if_absent_of_a_name_replace_removes", .args = {"-I", "List-Id:", "-a", "List-Id: <list.example.org>"}, .input = posting, .out = "From: Alice <alice@example.com>\nTo: list@example.org\nSubject: hello\nReply-To: Alice <alice@example.com>\nList-Id: <list.example.org>\n" + bulk_body},
    header_row{.name = "add_if_absent_our_own_lines_do_not_count", .args = {"-A", list_help, "-a", list_help}, .input = posting, .out = posting_kept + list_help + "\n" + list_help + "\n" + bulk_body},
    header_row{.name = "add_if_absent_a_longer_name_does_not_count", .args = {"-a", "List-Unsubscribe: <mailto:u@example.org>"}, .input = "List-Unsubscribe-Post: List-Unsubscribe=One-Click\nSubject: s\n\n", .out = "List-Unsubscribe-Post: List-Unsubscribe=One-Click\nSubject: s\nList-Unsubscribe: <mailto:u@example.org>\n" + bulk_end},
    header_row{.name = "bundled_with_r", .args = {"-rA", list_id}, .input = posting, .out = "From: Alice <alice@example.com>\nTo: list@example.org\nSubject: hello\nList-Id: <other.example.net>\n" + list_id + "\n" + bulk_body}),
    [](const ::testing::TestParamInfo<header_row> &info) { return std::string(info.param.name); });
// clang-format on

} // namespace
