// The filter core on one table of messages, fed in every way a reader may
// deliver them (filter_table.hpp): the headers a list removes, the lines
// it adds, long lines, line ends and zero bytes.
#include <optional>
#include <string>
#include <vector>

#include "filter_table.hpp"

using namespace std::string_literals;

namespace {

using test_support::PrintTo;

const std::optional<std::string> no_x_loop; // without -x

// A kept header line of 4095 bytes before its line feed: the length at
// which a 4096-byte line buffer would leave the line feed on its own and
// end the header block too early.
const std::string long_kept = "X-Long: " + rep(4095 - 8, 'k');
// A header line of 1 MiB, and a continuation of 1 MiB.
const std::string mib_received = "Received: from " + rep((1 << 20) - 15, 'r');
const std::string mib_continuation = "\t" + rep((1 << 20) - 1, 'c');
const std::string mib_body_line = rep(1 << 19, 'b') + "\0"s + rep(1 << 19, 'b');
const std::vector<message_case> &cases() {
  // clang-format off
  static const std::vector<message_case> table = {
      // The road of one message, run with -x foo -r.
      {"road_of_one_message", reply_to::removed, "foo",
       "Received: from alpha\n\tby beta\nSubject: hello\nX-Loop: foo\nReply-To: owner\n"
       "Precedence: list\n\nReceived: in the body\n",
       "Subject: hello\nX-Loop: foo\nPrecedence: bulk\n\nReceived: in the body\n"},
      {"every_table_entry_in_any_case", reply_to::kept, no_x_loop,
       "Return-Path: <a@b>\nRECEIVED: by x\nerrors-to: e\nReturn-Receipt-To: r\nsEnDeR: s\n"
       "PRECEDENCE: list\nSubject: kept\n\nbody\n",
       "Subject: kept\nPrecedence: bulk\n\nbody\n"},
      {"names_without_their_colon_kept", reply_to::kept, no_x_loop,
       "Received : x\nSender-Name: x\nReceived\nSender\nReturn-Receipt-To\nSubject: s\n\n",
       "Received : x\nSender-Name: x\nReceived\nSender\nReturn-Receipt-To\nSubject: s\n"
       "Precedence: bulk\n\n"},
      {"names_exactly_the_prefix", reply_to::kept, no_x_loop,
       "Received:\nReturn-Receipt-To:\nSender:\nA: b\n\n", "A: b\nPrecedence: bulk\n\n"},
      {"reply_to_and_x_loop_kept_by_default", reply_to::kept, no_x_loop,
       "Reply-To: a\nX-Loop: b\nSubject: c\n\n",
       "Reply-To: a\nX-Loop: b\nSubject: c\nPrecedence: bulk\n\n"},
      {"reply_to_prefix_with_r", reply_to::removed, no_x_loop,
       "Reply-To: a\nreply-to: b\nReply-To-All: x\nReply-Tx: kept\nX-Loop: kept\nSubject: c\n\n",
       "Reply-Tx: kept\nX-Loop: kept\nSubject: c\nPrecedence: bulk\n\n"},
      {"x_loop_prefix_with_x", reply_to::kept, "list@example.org",
       "X-Loop: old\nX-Loop-Check: 1\nx-loop: b\nX-Loo: kept\nReply-To: kept\nSubject: c\n\n",
       "X-Loo: kept\nReply-To: kept\nSubject: c\nX-Loop: list@example.org\nPrecedence: bulk\n\n"},
      {"empty_x_loop_value", reply_to::kept, "",
       "X-Loop: old\nSubject: c\n\nbody\n", "Subject: c\nX-Loop: \nPrecedence: bulk\n\nbody\n"},
      {"x_loop_value_written_as_given", reply_to::kept, "a\nb",
       "Subject: c\n\n", "Subject: c\nX-Loop: a\nb\nPrecedence: bulk\n\n"},
      {"continuations_with_tab_and_space", reply_to::kept, no_x_loop,
       "Received: a\n\tby b\n  with c\nSender: d\n e\nSubject: f\n more\n\tand more\n\nbody\n",
       "Subject: f\n more\n\tand more\nPrecedence: bulk\n\nbody\n"},
      {"dropping_ends_at_next_header", reply_to::removed, no_x_loop,
       "Reply-To: a\n b\nX-Other: c\n\tkept with it\nReceived: d\n\n",
       "X-Other: c\n\tkept with it\nPrecedence: bulk\n\n"},
      {"whitespace_first_line_kept", reply_to::kept, no_x_loop,
       " leading\n\tmore\nSubject: s\n\n", " leading\n\tmore\nSubject: s\nPrecedence: bulk\n\n"},
      {"header_like_lines_in_body", reply_to::kept, "v",
       "Subject: s\n\nReceived: x\nSender: y\n\tz\nX-Loop: w\n\nPrecedence: list\n",
       "Subject: s\nX-Loop: v\nPrecedence: bulk\n\nReceived: x\nSender: y\n\tz\nX-Loop: w\n\n"
       "Precedence: list\n"},
      {"last_body_line_without_lf", reply_to::kept, no_x_loop,
       "Subject: s\n\nlast", "Subject: s\nPrecedence: bulk\n\nlast"},
      {"last_header_line_without_lf_kept", reply_to::kept, no_x_loop,
       "Subject: s\nTo: t", "Subject: s\nTo: t"},
      {"short_last_line_without_lf_kept", reply_to::kept, no_x_loop,
       "Subject: s\nRece", "Subject: s\nRece"},
      {"last_header_line_without_lf_removed", reply_to::kept, no_x_loop,
       "Subject: s\nReceived: x", "Subject: s\n"},
      {"bare_prefix_at_end_removed", reply_to::kept, no_x_loop,
       "Subject: s\nSender:", "Subject: s\n"},
      {"empty_input", reply_to::kept, "v", "", ""},
      {"first_line_empty", reply_to::kept, no_x_loop,
       "\nReceived: x\n\tcont\n", "Precedence: bulk\n\nReceived: x\n\tcont\n"},
      {"only_lf", reply_to::removed, "v", "\n", "X-Loop: v\nPrecedence: bulk\n\n"},
      {"ends_inside_header_block", reply_to::removed, "v",
       "Subject: s\nReceived: x\n\tcont\nTo: t\n", "Subject: s\nTo: t\n"},
      {"ends_while_dropping", reply_to::kept, no_x_loop,
       "Subject: s\nReceived: x\n\tcont\n", "Subject: s\n"},
      {"blank_line_while_dropping", reply_to::kept, no_x_loop,
       "Received: x\n\tcont\n\n\tbody\n", "Precedence: bulk\n\n\tbody\n"},
      // Zero bytes are bytes: never a letter, never a space, never an end.
      {"zero_bytes", reply_to::kept, no_x_loop,
       "Subject: a\0b\nRe\0eived: x\n\0Received: y\nReceived: z\0z\n\0cont\n\nbody\0tail\n\0"s,
       "Subject: a\0b\nRe\0eived: x\n\0Received: y\n\0cont\nPrecedence: bulk\n\nbody\0tail\n\0"s},
      {"zero_byte_in_place_of_a_space", reply_to::kept, no_x_loop,
       "Received: x\n\0by y\n\n"s, "\0by y\nPrecedence: bulk\n\n"s},
      // Only letters fold: CR is not '-', a high byte is not its ASCII twin.
      {"only_letters_fold", reply_to::kept, "v",
       "X\rLoop: a\nReturn\rPath: b\n\xd2" "eceived: c\nX-LOOP: d\n\n",
       "X\rLoop: a\nReturn\rPath: b\n\xd2" "eceived: c\nX-Loop: v\nPrecedence: bulk\n\n"},
      {"crlf_blank_line", reply_to::kept, no_x_loop,
       "Received: a\r\n\tb\r\nSubject: c\r\n\r\nReceived: body\r\n",
       "Subject: c\r\nPrecedence: bulk\r\n\r\nReceived: body\r\n"},
      {"crlf_blank_line_with_x_loop", reply_to::removed, "list",
       "Reply-To: a\r\nX-Loop: b\r\nSubject: c\r\n\r\nbody\r\n\r\n",
       "Subject: c\r\nX-Loop: list\r\nPrecedence: bulk\r\n\r\nbody\r\n\r\n"},
      {"crlf_blank_line_while_dropping", reply_to::kept, no_x_loop,
       "Received: a\n\r\nbody\n", "Precedence: bulk\r\n\r\nbody\n"},
      {"only_crlf", reply_to::kept, no_x_loop, "\r\n", "Precedence: bulk\r\n\r\n"},
      {"lf_blank_line_in_crlf_message", reply_to::kept, no_x_loop,
       "Subject: a\r\n\nbody\r\n", "Subject: a\r\nPrecedence: bulk\n\nbody\r\n"},
      // A line that begins with CR but is not CR LF is a header line.
      {"line_starting_with_cr", reply_to::kept, no_x_loop,
       "Subject: a\n\rReceived: x\n\r\r\nReceived: y\n\r\tnot a continuation\n\nbody\n",
       "Subject: a\n\rReceived: x\n\r\r\n\r\tnot a continuation\nPrecedence: bulk\n\nbody\n"},
      {"lone_cr_at_end", reply_to::kept, no_x_loop, "Subject: a\n\r", "Subject: a\n\r"},
      {"lone_cr_at_end_while_dropping", reply_to::kept, no_x_loop, "Received: a\n\r", "\r"},
      // Lines of any length: removed whole, kept whole, never cut.
      {"removed_header_of_1_mib_with_continuations", reply_to::kept, no_x_loop,
       "Subject: before\n" + mib_received + "\n" + mib_continuation + "\n " + rep(5000, 'd') +
       "\nSubject: after\n\nbody\n",
       "Subject: before\nSubject: after\nPrecedence: bulk\n\nbody\n"},
      {"kept_header_of_4095_bytes", reply_to::kept, no_x_loop,
       long_kept + "\nReceived: x\n\tcont\nSubject: s\n\nbody\n",
       long_kept + "\nSubject: s\nPrecedence: bulk\n\nbody\n"},
      {"kept_header_of_4095_bytes_crlf", reply_to::kept, no_x_loop,
       long_kept + "\r\nReceived: x\r\n\r\nbody\r\n",
       long_kept + "\r\nPrecedence: bulk\r\n\r\nbody\r\n"},
      {"kept_header_of_1_mib_with_continuation", reply_to::kept, no_x_loop,
       "X-Big: " + rep(1 << 20, 'x') + "\n" + mib_continuation + "\nReceived: x\n\n",
       "X-Big: " + rep(1 << 20, 'x') + "\n" + mib_continuation + "\nPrecedence: bulk\n\n"},
      {"body_line_of_1_mib", reply_to::kept, no_x_loop,
       "Subject: s\n\n" + mib_body_line + "\nReceived: x\n",
       "Subject: s\nPrecedence: bulk\n\n" + mib_body_line + "\nReceived: x\n"},
      {"removed_header_of_1_mib_at_end_without_lf", reply_to::kept, no_x_loop,
       "Subject: s\n" + mib_received, "Subject: s\n"},
      // -I 'Name:' only removes; names of any length are judged whole.
      {.name = "replace_removes_a_name_longer_than_18_bytes",
       .input = "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n\tmore\n"
                "List-Unsubscribe: <mailto:u@example.org>\nlist-unsubscribe-post:x\n"
                "List-Unsubscribe-Posts: kept\nList-Unsubscribe-Post : kept\nSubject: s\n\nbody\n",
       .expected = "List-Unsubscribe: <mailto:u@example.org>\nList-Unsubscribe-Posts: kept\n"
                   "List-Unsubscribe-Post : kept\nSubject: s\nPrecedence: bulk\n\nbody\n",
       .edits = {{header_edit::replace, "List-Unsubscribe-Post:"}}},
      {.name = "replace_removes_a_name_of_300_bytes",
       .input = "X-" + rep(297, 'n') + ": gone\n\tmore\nX-" + rep(297, 'n') + "x: kept\nX-" +
                rep(296, 'n') + ": kept\nSubject: s\n\n",
       .expected = "X-" + rep(297, 'n') + "x: kept\nX-" + rep(296, 'n') +
                   ": kept\nSubject: s\nPrecedence: bulk\n\n",
       .edits = {{header_edit::replace, "x-" + rep(297, 'N') + ":"}}},
      {.name = "replace_of_a_table_name",
       .input = "Received: a\n\tb\nSubject: s\nreceived:c\n\nbody\n",
       .expected = "Subject: s\nPrecedence: bulk\n\nbody\n",
       .edits = {{header_edit::replace, "RECEIVED:"}}},
      {.name = "replace_names_with_reply_to",
       .reply = reply_to::removed,
       .input = "Reply-To: a\nMail-Followup-To: b\n c\nMail-Reply-To: d\nSubject: s\n\n",
       .expected = "Subject: s\nPrecedence: bulk\n\n",
       .edits = {{header_edit::replace, "Mail-Followup-To:"},
                 {header_edit::replace, "Mail-Reply-To:  \t"}}},
      {.name = "replace_judges_a_short_last_line_on_what_there_is",
       .input = "Subject: s\nList-Unsubscribe-Po",
       .expected = "Subject: s\nList-Unsubscribe-Po",
       .edits = {{header_edit::replace, "List-Unsubscribe-Post:"}}},
      {.name = "replace_removes_a_bare_name_at_the_end",
       .input = "Subject: s\nList-Unsubscribe-Post:",
       .expected = "Subject: s\n",
       .edits = {{header_edit::replace, "List-Unsubscribe-Post:"}}},
      // Added lines: in the order given, then X-Loop, then Precedence, in
      // the line end of the empty line; nothing where the block never ends.
      {.name = "added_lines_in_order_before_x_loop",
       .xloop = "list@example.org",
       .input = "Received: a\nSubject: s\nX-Loop: old\n\nbody\n",
       .expected = "Subject: s\nList-Id: <list.example.org>\nList-Post: <mailto:list@example.org>\n"
                   "List-Help: <mailto:list-request@example.org?subject=help>\n"
                   "X-Loop: list@example.org\nPrecedence: bulk\n\nbody\n",
       .edits = {{header_edit::add, "List-Id: <list.example.org>"},
                 {header_edit::replace, "List-Post: <mailto:list@example.org>"},
                 {header_edit::add_if_absent,
                  "List-Help: <mailto:list-request@example.org?subject=help>"}}},
      {.name = "added_lines_in_a_crlf_block",
       .input = "Subject: s\r\n\r\nbody\n",
       .expected = "Subject: s\r\nList-Id: <l>\r\nX-A:\r\nPrecedence: bulk\r\n\r\nbody\n",
       .edits = {{header_edit::add, "List-Id: <l>"}, {header_edit::add, "X-A:"}}},
      {.name = "nothing_added_where_the_block_never_ends",
       .input = "Subject: s\nList-Id: <old>\n",
       .expected = "Subject: s\n",
       .edits = {{header_edit::add, "List-Archive: <https://example.org/list/>"},
                 {header_edit::replace, "List-Id: <l>"},
                 {header_edit::add_if_absent, "List-Help: <mailto:h@example.org>"}}},
      {.name = "added_after_the_first_empty_line_only",
       .input = "\nSubject: body\n\n",
       .expected = "X-A: 1\nPrecedence: bulk\n\nSubject: body\n\n",
       .edits = {{header_edit::add, "X-A: 1"}}},
      {.name = "replace_removes_and_adds",
       .input = "List-Id: <other.example.net>\n\tfolded\nSubject: s\nlist-id:<third>\n\n",
       .expected = "Subject: s\nList-Id: <list.example.org>\nPrecedence: bulk\n\n",
       .edits = {{header_edit::replace, "List-Id: <list.example.org>"}}},
      {.name = "replace_of_a_table_name_adds_its_line",
       .input = "Sender: poster\nSubject: s\n\n",
       .expected = "Subject: s\nSender: list-owner@example.org\nPrecedence: bulk\n\n",
       .edits = {{header_edit::replace, "Sender: list-owner@example.org"}}},
      // -a counts only the input's headers left after the removals.
      {.name = "add_if_absent_present_in_any_case",
       .input = "list-ID: <old>\nSubject: s\n\n",
       .expected = "list-ID: <old>\nSubject: s\nPrecedence: bulk\n\n",
       .edits = {{header_edit::add_if_absent, "List-Id: <new>"}}},
      {.name = "add_if_absent_names_compared_with_their_colon",
       .input = "List-Id : <spaced>\nList-Ids: <longer>\nList-I: <shorter>\n List-Id: <cont>\n\n"
                "List-Id: <in the body>\n",
       .expected = "List-Id : <spaced>\nList-Ids: <longer>\nList-I: <shorter>\n List-Id: <cont>\n"
                   "List-Id: <new>\nPrecedence: bulk\n\nList-Id: <in the body>\n",
       .edits = {{header_edit::add_if_absent, "List-Id: <new>"}}},
      {.name = "add_if_absent_of_a_name_a_rule_removes",
       .reply = reply_to::removed,
       .input = "Reply-To: poster@example.com\nSender: poster\nSubject: s\n\n",
       .expected = "Subject: s\nReply-To: list@example.org\nSender: list-owner@example.org\n"
                   "Precedence: bulk\n\n",
       .edits = {{header_edit::add_if_absent, "Reply-To: list@example.org"},
                 {header_edit::add_if_absent, "Sender: list-owner@example.org"}}},
      {.name = "add_if_absent_of_a_name_replace_removes",
       .input = "List-Id: <old>\nSubject: s\n\n",
       .expected = "Subject: s\nList-Id: <new>\nPrecedence: bulk\n\n",
       .edits = {{header_edit::replace, "List-Id:"},
                 {header_edit::add_if_absent, "List-Id: <new>"}}},
      {.name = "add_if_absent_our_added_lines_do_not_count",
       .input = "Subject: s\n\n",
       .expected = "Subject: s\nList-Id: <a>\nList-Id: <b>\nPrecedence: bulk\n\n",
       .edits = {{header_edit::add, "List-Id: <a>"}, {header_edit::add_if_absent, "List-Id: <b>"}}},
      {.name = "add_if_absent_of_a_long_name_each_judged",
       .input =
           "List-Unsubscribe-Post: List-Unsubscribe=One-Click\nList-Unsubscribe: <mailto:u@x>\n"
           "Subject: s\n\n",
       .expected =
           "List-Unsubscribe-Post: List-Unsubscribe=One-Click\nList-Unsubscribe: <mailto:u@x>\n"
           "Subject: s\nList-Archive: <https://example.org/>\nPrecedence: bulk\n\n",
       .edits = {{header_edit::add_if_absent, "List-Unsubscribe-Post: List-Unsubscribe=One-Click"},
                 {header_edit::add_if_absent, "List-Unsubscribe: <mailto:list-leave@example.org>"},
                 {header_edit::add_if_absent, "List-Archive: <https://example.org/>"}}},
      {.name = "replace_in_a_crlf_block",
       .input = "List-Id: <old>\r\n\told\r\nSubject: s\r\n\r\nList-Id: body\r\n",
       .expected = "Subject: s\r\nPrecedence: bulk\r\n\r\nList-Id: body\r\n",
       .edits = {{header_edit::replace, "List-Id:"}}},
  };
  // clang-format on
  return table;
}

INSTANTIATE_TEST_SUITE_P(messages, filter_table,
                         ::testing::ValuesIn(test_support::row_addresses(cases())),
                         test_support::row_name);

} // namespace
