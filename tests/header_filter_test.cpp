// The filter core on one table of messages, fed in every way a reader may
// deliver them: a byte at a time, a few bytes, split at each point, whole,
// and through filter_stream from real descriptors. The output always goes
// to a real descriptor and is read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "capture.hpp"
#include "fd.hpp"
#include "from_domain_of.hpp"
#include "header_filter.hpp"
#include "io.hpp"
#include "model.hpp"
#include "same_bytes.hpp"

using namespace std::string_literals;

namespace {

using test_support::PrintTo;

std::string rep(std::size_t n, char c) {
  return std::string(n, c);
}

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

const std::optional<std::string> no_x_loop; // without -x

// A kept header line of 4095 bytes before its line feed: the length at
// which a 4096-byte line buffer would leave the line feed on its own and
// end the header block too early.
const std::string long_kept = "X-Long: " + rep(4095 - 8, 'k');
// A header line of 1 MiB, and a continuation of 1 MiB.
const std::string mib_received = "Received: from " + rep((1 << 20) - 15, 'r');
const std::string mib_continuation = "\t" + rep((1 << 20) - 1, 'c');
const std::string mib_body_line = rep(1 << 19, 'b') + "\0"s + rep(1 << 19, 'b');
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

using test_support::captured_output;
using test_support::same_bytes;

// The DMARC lookup of -k, as a row has it answer; never the DNS.
dmarc_verdict fake_verdict = dmarc_verdict::enforced;
unsigned fake_lookups = 0;

dmarc_result fake_lookup(std::string_view, int) {
  ++fake_lookups;
  dmarc_result r{};
  r.verdict = fake_verdict;
  return r;
}

// A filter for the row, asking the row's stand-in where -k must ask.
struct row_state : filter_state {
  row_state(const run_settings &s, const message_case &c) : filter_state(s, c.block_max) {
    lookup = fake_lookup;
    fake_verdict = c.dmarc;
  }
};

// The settings of a row, with its header words read as the command line
// reads them.
struct row_settings {
  std::vector<header_edit> edits;
  run_settings s;
  explicit row_settings(const message_case &c) {
    for (const edit_word &w : c.edits) {
      std::string_view line = w.line;
      std::size_t colon = line.find(':');
      bool nothing_after = line.find_first_not_of(" \t", colon + 1) == std::string_view::npos;
      edits.push_back({w.kind, line, colon, w.kind == header_edit::replace && nothing_after});
    }
    s.reply_to = c.reply == reply_to::removed;
    s.xloop_value = c.xloop ? c.xloop->c_str() : nullptr;
    s.edits = edits.data();
    s.edit_count = edits.size();
    s.keep_signed = c.keep_signed;
  }
};

// Feeds the input in pieces that end at the given offsets (the last piece
// runs to the end), then ends it.
std::string filter_pieces(const message_case &c, const std::vector<std::size_t> &cuts) {
  row_settings rs(c);
  const run_settings &s = rs.s;
  captured_output cap;
  row_state state(s, c);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    filter_chunk(state, c.input.data() + from, cut - from, *cap.out);
    from = cut;
  }
  filter_chunk(state, c.input.data() + from, c.input.size() - from, *cap.out);
  filter_end(state, *cap.out);
  return cap.contents();
}

std::string filter_every(const message_case &c, std::size_t step) {
  row_settings rs(c);
  const run_settings &s = rs.s;
  captured_output cap;
  row_state state(s, c);
  for (std::size_t from = 0; from < c.input.size(); from += step)
    filter_chunk(state, c.input.data() + from, std::min(step, c.input.size() - from), *cap.out);
  filter_end(state, *cap.out);
  return cap.contents();
}

// Offsets worth splitting at: all of them in a short message; in a long
// one those near the start of a line and near the end, where the bytes
// that decide a line's fate may be cut: as many as the longest name in
// force has, and a few more.
std::vector<std::size_t> split_points(const message_case &c) {
  const std::string &input = c.input;
  std::vector<std::size_t> points;
  std::size_t reach = std::string_view("Return-Receipt-To:").size() + 4;
  for (const edit_word &w : c.edits)
    reach = std::max(reach, w.line.find(':') + 1 + 4);
  for (std::size_t k = 1; k < input.size(); ++k) {
    bool near = input.size() <= 4096 || k < reach || input.size() - k < reach;
    for (std::size_t back = 1; !near && back <= reach && back <= k; ++back)
      near = input[k - back] == '\n';
    if (near)
      points.push_back(k);
  }
  return points;
}

// Rows are passed by address: each test of a parameterised suite keeps its
// own copy of its parameter, and the long rows hold megabytes.
class filter_table : public ::testing::TestWithParam<const message_case *> {
protected:
  const message_case &row() const {
    return *GetParam();
  }
};

// The model the fuzz target and the long run hold the filter against
// gives each row's output too.
TEST_P(filter_table, the_model_agrees) {
  model::options opt;
  opt.reply_to = row().reply == reply_to::removed;
  opt.xloop = row().xloop;
  for (const edit_word &w : row().edits)
    opt.edits.push_back({w.kind == header_edit::add             ? model::edit::add
                         : w.kind == header_edit::add_if_absent ? model::edit::add_if_absent
                                                                : model::edit::replace,
                         w.line});
  opt.keep_signed = row().keep_signed;
  opt.block_max = row().block_max;
  opt.dmarc = row().dmarc == dmarc_verdict::enforced       ? model::options::policy::enforced
              : row().dmarc == dmarc_verdict::not_enforced ? model::options::policy::not_enforced
                                                           : model::options::policy::unanswered;
  opt.from_domain = test_support::from_domain_of;
  model::result r = model::filter(row().input, opt);
  EXPECT_TRUE(same_bytes(row().expected, r.output));
  EXPECT_EQ(r.looked_up, row().lookups == 1);
}

TEST_P(filter_table, whole_input_in_one_piece) {
  fake_lookups = 0;
  EXPECT_TRUE(same_bytes(row().expected, filter_pieces(row(), {})));
  EXPECT_EQ(fake_lookups, row().lookups) << "lookups of the DMARC policy";
}

TEST_P(filter_table, one_byte_at_a_time) {
  EXPECT_TRUE(same_bytes(row().expected, filter_every(row(), 1)));
}

TEST_P(filter_table, a_few_bytes_at_a_time) {
  // Steps below, at and above the longest prefix, so its bytes arrive cut in every way.
  for (std::size_t step : {2, 3, 5, 7, 17, 18, 19, 4095, 4096})
    EXPECT_TRUE(same_bytes(row().expected, filter_every(row(), step)))
        << "pieces of " << step << " bytes";
}

TEST_P(filter_table, split_in_two_at_each_point) {
  for (std::size_t k : split_points(row()))
    ASSERT_TRUE(same_bytes(row().expected, filter_pieces(row(), {k}))) << "split at " << k;
}

// Two cuts at every pair of points, for the short messages: a line's
// deciding bytes may arrive in three pieces.
TEST(filter_table_short, split_in_three_at_each_pair_of_points) {
  for (const message_case &c : cases()) {
    if (c.input.size() > 64)
      continue;
    SCOPED_TRACE(c.name);
    for (std::size_t i = 1; i < c.input.size(); ++i)
      for (std::size_t j = i; j < c.input.size(); ++j)
        ASSERT_TRUE(same_bytes(c.expected, filter_pieces(c, {i, j})))
            << "split at " << i << " and " << j;
  }
}

// filter_stream on real descriptors: the reads split where the kernel and
// the buffer size make them, and the body may move by splice(2).
enum class source { pipe_fed_by_thread, regular_file };

std::string stream_through(const message_case &c, source from, std::size_t bufsize,
                           bool out_to_pipe) {
  row_settings rs(c);
  const run_settings &s = rs.s;
  test_support::unique_fd in_fd;
  std::optional<test_support::feeder> feed;
  if (from == source::regular_file) {
    in_fd.reset(test_support::memfd_holding(c.input));
  } else {
    test_support::pipe_ends p = test_support::make_pipe();
    in_fd = std::move(p.read);
    feed.emplace(std::move(p.write), c.input, true);
  }
  std::vector<char> buf(bufsize);
  in_stream in{::read, in_fd.get()};
  if (!out_to_pipe) {
    captured_output cap;
    row_state state(s, c);
    filter_stream(state, in, buf.data(), buf.size(), *cap.out);
    return cap.contents();
  }
  test_support::pipe_ends p = test_support::make_pipe();
  test_support::drainer reader(std::move(p.read));
  test_support::owned_out out(p.write.get());
  row_state state(s, c);
  filter_stream(state, in, buf.data(), buf.size(), out.s);
  out_flush(out.s);
  p.write.reset();
  return reader.take();
}

// Read sizes for filter_stream: tiny ones for short messages; the long
// ones meet tiny pieces in the filter_chunk tests already.
std::vector<std::size_t> buffer_sizes(const message_case &c) {
  if (c.input.size() <= 65536)
    return {1, 7, INBUFSIZE};
  return {4093, INBUFSIZE};
}

TEST_P(filter_table, stream_from_pipe_to_file) {
  for (std::size_t bufsize : buffer_sizes(row()))
    EXPECT_TRUE(same_bytes(row().expected,
                           stream_through(row(), source::pipe_fed_by_thread, bufsize, false)))
        << "buffer of " << bufsize << " bytes";
}

TEST_P(filter_table, stream_from_file_to_pipe) {
  for (std::size_t bufsize : buffer_sizes(row()))
    EXPECT_TRUE(
        same_bytes(row().expected, stream_through(row(), source::regular_file, bufsize, true)))
        << "buffer of " << bufsize << " bytes";
}

TEST_P(filter_table, stream_from_pipe_to_pipe) {
  EXPECT_TRUE(same_bytes(row().expected,
                         stream_through(row(), source::pipe_fed_by_thread, INBUFSIZE, true)));
}

INSTANTIATE_TEST_SUITE_P(messages, filter_table,
                         ::testing::ValuesIn(test_support::row_addresses(cases())),
                         test_support::row_name);

} // namespace

// ---------------------------------------------------------------------------
// The loop watch of the hand-off form: does a header block hold an X-Loop
// header with our value? A wrong "yes" drops a posting without a trace, a
// wrong "no" lets a loop go round, so each verdict is checked however the
// reads cut the block.

namespace {

using test_support::PrintTo;

// Whether the header block carries our own X-Loop.
enum verdict { loops, passes };

struct loop_case {
  const char *name;
  std::string value; // as given to -x
  std::string input;
  verdict expected;
};

const std::string ours = "list@example.org";

const std::vector<loop_case> &loop_cases() {
  // clang-format off
  static const std::vector<loop_case> table = {
      {"exact", ours, "X-Loop: list@example.org\n\nbody\n", loops},
      {"name_and_value_in_other_case", "List@Example.org", "x-LOOP: LIST@example.ORG\n\n", loops},
      {"no_space_after_colon", ours, "X-Loop:list@example.org\n\n", loops},
      {"white_space_around_the_value", ours,
       "X-Loop: \t list@example.org \t\nSubject: s\n\n", loops},
      {"white_space_around_our_value", " \tlist@example.org \t",
       "X-Loop: list@example.org\n\n", loops},
      {"folded_before_the_value", ours, "X-Loop:\n list@example.org\n\n", loops},
      {"folded_before_the_value_crlf", ours, "X-Loop:\r\n\tlist@example.org\r\n\r\n", loops},
      {"folded_after_the_value", ours, "X-Loop: list@example.org\n \n\t\nSubject: s\n\n", loops},
      // Unfolding takes out the line end only: the blank that begins the
      // continuation stays in the value.
      {"folded_inside_the_value", "list name", "X-Loop: list\n name\n\n", loops},
      {"folded_inside_the_value_crlf", "list name", "X-Loop: list\r\n name\r\n\r\n", loops},
      {"folded_inside_the_value_keeps_its_blank", "listname", "X-Loop: list\n name\n\n", passes},
      {"crlf_lines", ours,
       "Subject: s\r\nX-Loop: list@example.org\r\nTo: t\r\n\r\nbody\r\n", loops},
      {"crlf_after_trailing_blanks", ours, "X-Loop: list@example.org \t\r\n\r\n", loops},
      {"ours_after_others", ours,
       "X-Loop: other\nX-Loop: list@example.org\nX-Loop: third\n\n", loops},
      {"ours_before_others", ours, "X-Loop: list@example.org\nX-Loop: other\n\n", loops},
      {"only_others", ours,
       "X-Loop: other\nx-loop: list@example.org.other\nX-Loop: list\n\n", passes},
      {"x_loop_check", ours, "X-Loop-Check: list@example.org\n\n", passes},
      {"blank_before_the_colon", ours, "X-Loop : list@example.org\n\n", passes},
      {"shorter_name", ours, "X-Loo: list@example.org\n\n", passes},
      {"name_with_a_prefix", ours, "XX-Loop: list@example.org\n\n", passes},
      {"in_a_continuation_line", ours, "Subject: s\n X-Loop: list@example.org\n\n", passes},
      {"in_the_body", ours, "Subject: s\n\nX-Loop: list@example.org\n", passes},
      {"in_the_body_after_a_crlf_blank_line", ours,
       "Subject: s\r\n\r\nX-Loop: list@example.org\r\n", passes},
      {"in_the_body_of_an_empty_header_block", ours, "\nX-Loop: list@example.org\n", passes},
      {"in_a_later_body_line_after_a_crlf_blank_line", ours,
       "Subject: s\r\n\r\nfirst\r\nX-Loop: list@example.org\r\n", passes},
      // A continuation line belongs to the header just before it.
      {"continuation_of_the_next_header", ours,
       "X-Loop:\nSubject: s\n list@example.org\n\n", passes},
      {"line_of_blanks_is_a_continuation", ours,
       "Subject: s\n  \nX-Loop: list@example.org\n\n", loops},
      {"cr_cr_lf_is_no_blank_line", ours, "Subject: s\n\r\r\nX-Loop: list@example.org\n\n", loops},
      {"cr_before_the_name", ours, "\rX-Loop: list@example.org\n\n", passes},
      // A header block that never ends is still a header block.
      {"never_ends_in_our_value", ours, "Subject: s\nX-Loop: list@example.org", loops},
      {"never_ends_after_our_header", ours, "X-Loop: list@example.org\n", loops},
      {"never_ends_after_a_cr", ours, "X-Loop: list@example.org\r", loops},
      {"never_ends_before_our_value_is_whole", ours, "Subject: s\nX-Loop: list@exam", passes},
      {"never_ends_in_the_name", ours, "Subject: s\nX-Lo", passes},
      {"empty_value_and_empty_header", "", "X-Loop:\n\n", loops},
      {"empty_value_and_blank_header", "", "X-Loop: \t \n\n", loops},
      {"blank_value_is_empty", " \t", "X-Loop:\n\n", loops},
      {"empty_value_and_other_header", "", "X-Loop: x\n\n", passes},
      {"empty_value_and_no_header", "", "Subject: s\n\n", passes},
      {"inner_blanks_differ_in_number", "list name", "X-Loop: list  name\n\n", passes},
      {"inner_blank_is_a_tab", "list name", "X-Loop: list\tname\n\n", passes},
      {"inner_blank_missing", "list name", "X-Loop: listname\n\n", passes},
      {"inner_blank_the_same", "list name", "X-Loop: list name\n\n", loops},
      {"longer_value", ours, "X-Loop: list@example.org.evil\n\n", passes},
      {"shorter_value", ours, "X-Loop: list@example.or\n\n", passes},
      {"more_words_after_the_value", ours, "X-Loop: list@example.org extra\n\n", passes},
      {"value_cut_by_a_line_end", ours, "X-Loop: list@exa\nmple.org: x\n\n", passes},
      {"lone_cr_inside_the_value", ours, "X-Loop: list@exa\rmple.org\n\n", passes},
      {"zero_byte_inside_the_value", ours, "X-Loop: list@exa\0mple.org\n\n"s, passes},
      // Only ASCII letters fold: U+00EF and U+00CF differ in their last byte.
      {"non_ascii_letters_do_not_fold", "l\xc3\xafst", "X-Loop: L\xc3\x8fST\n\n", passes},
      {"ascii_letters_around_non_ascii_fold", "l\xc3\xafst", "X-Loop: L\xc3\xafST\n\n", loops},
      {"empty_input", ours, "", passes},
      {"only_a_blank_line", ours, "\n", passes},
      // With -k a signed X-Loop header stays, and still counts.
      {"signed_and_kept", ours, "DKIM-Signature: h=x-loop\nX-Loop: list@example.org\n\n", loops},
      {"after_an_envelope_line", ours, "From a@b Tue\nX-Loop: list@example.org\n\n", loops},
  };
  // clang-format on
  return table;
}

bool carries_loop(const loop_case &c) {
  return c.expected == loops;
}

// Feeds the input to the filter of the hand-off form in pieces that end
// at the given offsets (the last piece runs to the end), then ends it.
bool watched(const loop_case &c, const std::vector<std::size_t> &cuts, bool keep_signed = false) {
  run_settings s;
  s.xloop_value = c.value.c_str();
  s.detect_loops = true;
  s.keep_signed = keep_signed;
  test_support::captured_output cap;
  filter_state state(s);
  state.lookup = fake_lookup;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    filter_chunk(state, c.input.data() + from, cut - from, *cap.out);
    from = cut;
  }
  filter_chunk(state, c.input.data() + from, c.input.size() - from, *cap.out);
  filter_end(state, *cap.out);
  return state.watch.found;
}

class loop_watch_table : public ::testing::TestWithParam<const loop_case *> {
protected:
  const loop_case &row() const {
    return *GetParam();
  }
};

TEST_P(loop_watch_table, whole_input_in_one_piece) {
  EXPECT_EQ(watched(row(), {}), carries_loop(row()));
}

TEST_P(loop_watch_table, the_model_agrees) {
  EXPECT_EQ(model::loops(row().input, row().value), carries_loop(row()));
}

// With -k the block is held and walked again: the watch still reads
// every X-Loop header, whatever the reads.
TEST_P(loop_watch_table, with_keep_signed) {
  std::vector<std::size_t> cuts;
  for (std::size_t k = 1; k < row().input.size(); ++k)
    cuts.push_back(k);
  EXPECT_EQ(watched(row(), {}, true), carries_loop(row()));
  EXPECT_EQ(watched(row(), cuts, true), carries_loop(row()));
}

TEST_P(loop_watch_table, one_byte_at_a_time) {
  std::vector<std::size_t> cuts;
  for (std::size_t k = 1; k < row().input.size(); ++k)
    cuts.push_back(k);
  EXPECT_EQ(watched(row(), cuts), carries_loop(row()));
}

TEST_P(loop_watch_table, split_in_two_and_three_at_every_point) {
  const std::size_t n = row().input.size();
  for (std::size_t i = 1; i < n; ++i) {
    ASSERT_EQ(watched(row(), {i}), carries_loop(row())) << "split at " << i;
    for (std::size_t j = i; j < n; ++j)
      ASSERT_EQ(watched(row(), {i, j}), carries_loop(row())) << "split at " << i << " and " << j;
  }
}

// Through filter_stream, as the program runs it: the verdict comes back
// only with detect_loops set, whatever the reads' sizes.
TEST_P(loop_watch_table, verdict_of_filter_stream) {
  for (bool detect : {true, false})
    for (std::size_t bufsize : {1, 7, 4096}) {
      run_settings s;
      s.xloop_value = row().value.c_str();
      s.detect_loops = detect;
      int in_fd = test_support::memfd_holding(row().input);
      int out_fd = test_support::memfd_holding("");
      std::vector<char> outbuf(OUTBUFSIZE), buf(bufsize);
      out_stream out{::write, out_fd, outbuf.data(), outbuf.size(), 0, "write()"};
      in_stream in{::read, in_fd};
      filter_state state(s);
      bool found = filter_stream(state, in, buf.data(), buf.size(), out);
      close(in_fd);
      close(out_fd);
      EXPECT_EQ(found, detect && carries_loop(row()))
          << "detect_loops " << detect << ", reads of " << bufsize << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(headers, loop_watch_table,
                         ::testing::ValuesIn(test_support::row_addresses(loop_cases())),
                         test_support::row_name);

// A loop header at the end of a header block of 1 MiB, and one in the
// body after it, met in reads of the program's size.
TEST(loop_watch_large, header_block_of_1_mib) {
  std::string block;
  for (int i = 0; block.size() < (1 << 20); ++i)
    block += "X-Filler-" + std::to_string(i) + ": " + std::string(500, 'f') + "\n\tmore\n";
  for (bool in_headers : {true, false}) {
    loop_case c{"large", ours,
                block + (in_headers ? "" : "\n") + "X-Loop:\n  " + ours + "\n\nbody\n",
                in_headers ? loops : passes};
    std::vector<std::size_t> cuts;
    for (std::size_t at = INBUFSIZE; at < c.input.size(); at += INBUFSIZE)
      cuts.push_back(at);
    EXPECT_EQ(watched(c, cuts), in_headers) << (in_headers ? "in the header block" : "in the body");
  }
}

} // namespace
