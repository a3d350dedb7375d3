// The headers a list adds, replaces and keeps, through the built binary:
// -A, -a, -I and -k, each row run in the stream form and in the hand-off
// form (the mailer is cat, so what it is handed comes out on standard
// output). Whether real verifiers agree is for tests/dkim; here the bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "expect_run.hpp"
#include "fd.hpp"
#include "header_filter.hpp"
#include "io.hpp"
#include "run_binary.hpp"

using test_support::expect_run;
using test_support::input_kind;
using test_support::output_kind;
using test_support::run_options;
using test_support::run_quorvenal;
using test_support::run_result;

namespace {

struct header_row {
  const char *name;
  std::vector<std::string> args;
  std::string input;
  std::string out;
  std::string queries = ""; // what the DNS server was asked, with -k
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

// A signed posting: an envelope line as the MTA puts it on the pipe, and
// a signature that signs Sender, Reply-To and List-Id twice (so the
// absence of a second List-Id), as rspamd's and Exim's defaults do.
const std::string envelope = "From alice@example.com Tue Dec 22 10:15:42 2026\n";
const std::string signature =
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=s1;\n"
    "\th=from:sender:reply-to:subject:date:to:cc:list-id:list-id:\n"
    "\t  list-post:mime-version; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\n"
    "\tb=Ue3rN1tKq0ZxVb2Yc8Wd7Xe6Af5Bg4Ch3Di2Ej1Fk0Gl9Hm8In7Jo6Kp5Lq4Mr3Ns2Ot1Pu0==\n";
const std::string signed_head = "From: Alice <alice@example.com>\n"
                                "To: list@example.org\n"
                                "Subject: hello\n"
                                "Date: Tue, 22 Dec 2026 11:15:40 +0100\n";
const std::string signed_posting = envelope + "Return-Path: <alice@example.com>\n" +
                                   "Received: from mx.example.org\n\tby lists.example.org\n" +
                                   signature + signed_head + "Sender: alice@example.com\n" +
                                   "Reply-To: Alice <alice@example.com>\n" +
                                   "Precedence: list\n\nbody\n";
// What -k keeps of it: the signed Sender and Reply-To, whatever removes them.
const std::string signed_kept = signature + signed_head + "Sender: alice@example.com\n" +
                                "Reply-To: Alice <alice@example.com>\n\nbody\n";
// A posting relayed from another list, whose signer signed its List-Id
// once, as OpenDKIM and dkimpy do: ours at the top is not the one a
// verifier takes.
const std::string relayed = "List-Id: <other.example.net>\n"
                            "DKIM-Signature: v=1; d=example.net; s=s2; h=from:to:subject:list-id;\n"
                            "\tbh=x=; b=y=\n" +
                            signed_head + "\nbody\n";

// A run of the binary; with -k, with a DNS server of the tests' own
// answering from lists.zone, so that nothing asks this machine's DNS.
// The queries it got are left in `queries`.
struct dns_run {
  test_support::temp_dir dir;
  std::string queries;
  run_result r;
};

// The words of the rows that give -k: -k, --keep-signed and -rk.
bool keeps_signed(const std::vector<std::string> &args) {
  for (const std::string &a : args)
    if (a == "-k" || a == "--keep-signed" || a == "-rk")
      return true;
  return false;
}

void run_with_dns(run_options o, dns_run &run) {
  std::string log = run.dir.path() + "/queries";
  if (keeps_signed(o.args))
    o.launcher = test_support::private_dns(test_support::test_zone("lists.zone"), log);
  run.r = run_quorvenal(o);
  std::ifstream in(log);
  run.queries.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#define SKIP_WITHOUT_PRIVATE_DNS(run)                                                              \
  do {                                                                                             \
    if (std::string why_ = test_support::private_dns_skipped((run).r); !why_.empty())              \
      GTEST_SKIP() << why_;                                                                        \
  } while (0)

// A signature a verifier can count, of example.com, over the names given;
// the row's From has no domain, so there is none to align with or ask for.
std::string counted(const std::string &names) {
  return "DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=s; bh=x=; b=y=; h=" + names + "\n";
}
const std::string asked_example_com = "127.0.0.1 TXT _dmarc.example.com\n";
// A posting from example.net, which publishes p=none, signed as Exim signs
// by default: the absence of the list headers and Reply-To signed too.
const std::string watching_signature =
    "DKIM-Signature: v=1; a=rsa-sha256; q=dns/txt; c=relaxed/relaxed; d=example.net; s=s1;\n"
    "\th=From:Subject:Sender:Reply-To:List-Id:List-Post:List-Help; bh=x=; b=y=\n";
const std::string watching_posting = "Received: from mx.example.net\n" + watching_signature +
                                     "From: Bob <bob@example.net>\nSubject: hello\n"
                                     "Reply-To: Bob <bob@example.net>\n\nbody\n";
// Signed as Gmail signs: over nothing a list removes or adds.
const std::string gmail_signed =
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=20230601;\n"
    "\th=mime-version:date:message-id:subject:from:to; bh=x=; b=y=\n"
    "MIME-Version: 1.0\nDate: Tue, 22 Dec 2026 11:15:40 +0100\nMessage-ID: <a@example.com>\n"
    "Subject: hello\nFrom: Alice <alice@example.com>\nTo: list@example.org\n\nbody\n";

class list_headers : public ::testing::TestWithParam<header_row> {};

TEST_P(list_headers, stream_form) {
  run_options o;
  o.args = GetParam().args;
  o.input = GetParam().input;
  dns_run run;
  run_with_dns(o, run);
  SKIP_WITHOUT_PRIVATE_DNS(run);
  expect_run(run.r, 0, GetParam().out, "");
  EXPECT_EQ(run.queries, GetParam().queries);
}

TEST_P(list_headers, hand_off_form) {
  run_options o;
  o.args = GetParam().args;
  o.args.insert(o.args.end(), {"--", "/bin/cat"});
  o.input = GetParam().input;
  dns_run run;
  run_with_dns(o, run);
  SKIP_WITHOUT_PRIVATE_DNS(run);
  expect_run(run.r, 0, GetParam().out, "");
  EXPECT_EQ(run.queries, GetParam().queries);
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
    header_row{.name = "bundled_with_r", .args = {"-rA", list_id}, .input = posting, .out = "From: Alice <alice@example.com>\nTo: list@example.org\nSubject: hello\nList-Id: <other.example.net>\n" + list_id + "\n" + bulk_body},
    // -k: the list's lines at the top, after the envelope line; a line left
    // out where a signature lists its name more often than the block has it.
    header_row{.name = "keep_signed_keeps_what_is_signed", .args = {"-k", "-r", "-x", "list@example.org"}, .input = signed_posting, .out = envelope + "X-Loop: list@example.org\nPrecedence: bulk\n" + signed_kept, .queries = asked_example_com},
    header_row{.name = "keep_signed_long_form", .args = {"--keep-signed", "--reply-to", "--xloop=list@example.org"}, .input = signed_posting, .out = envelope + "X-Loop: list@example.org\nPrecedence: bulk\n" + signed_kept, .queries = asked_example_com},
    header_row{.name = "keep_signed_signed_absence_leaves_list_id_out", .args = {"-rk", "-A", list_id, "-A", list_post, "-A", list_help, "-x", "list@example.org"}, .input = signed_posting, .out = envelope + list_help + "\nX-Loop: list@example.org\nPrecedence: bulk\n" + signed_kept, .queries = asked_example_com},
    header_row{.name = "keep_signed_replace_of_a_signed_name_left_out", .args = {"-k", "-I", "Reply-To: list@example.org", "-I", list_unsubscribe}, .input = signed_posting, .out = envelope + list_unsubscribe + "\nPrecedence: bulk\n" + signed_kept, .queries = asked_example_com},
    header_row{.name = "keep_signed_add_if_absent_of_a_listed_name_left_out", .args = {"-k", "-a", "Cc: list@example.org", "-a", list_archive}, .input = signed_posting, .out = envelope + list_archive + "\nPrecedence: bulk\n" + signed_kept, .queries = asked_example_com},
    header_row{.name = "keep_signed_relayed_list_id_stays_below_ours", .args = {"-k", "-A", list_id}, .input = relayed, .out = list_id + "\nPrecedence: bulk\n" + relayed},
    // The relaying list's signature is of its own domain, not aligned with
    // the poster's From: breaking it costs the poster nothing, so -I has
    // its way, and no policy is asked for.
    header_row{.name = "keep_signed_replace_of_a_relayed_list_id", .args = {"-k", "-I", list_id}, .input = relayed, .out = list_id + "\nPrecedence: bulk\n" + relayed.substr(relayed.find('\n') + 1)},
    header_row{.name = "keep_signed_crlf", .args = {"-k", "-r", "-A", list_help}, .input = crlf(signed_posting), .out = crlf(envelope + list_help + "\nPrecedence: bulk\n" + signed_kept), .queries = asked_example_com},
    header_row{.name = "keep_signed_block_that_never_ends", .args = {"-k", "-A", list_help, "-x", "l"}, .input = envelope + "Received: x\n" + signature + "Sender: s", .out = envelope + signature + "Sender: s"},
    header_row{.name = "keep_signed_x_loop_signed_by_the_signer", .args = {"-k", "-x", "list@example.org"}, .input = "X-Loop: other@example.net\n" + counted("from:x-loop:x-loop") + "From: a\n\n", .out = "X-Loop: list@example.org\nPrecedence: bulk\nX-Loop: other@example.net\n" + counted("from:x-loop:x-loop") + "From: a\n\n"},
    // A domain that only watches (p=none): a broken signature costs the
    // poster nothing there, and the list's rules and lines win.
    header_row{.name = "keep_signed_domain_that_does_not_enforce", .args = {"-rk", "-A", list_id, "-A", list_post, "-x", "list@example.org"}, .input = watching_posting, .out = list_id + "\n" + list_post + "\nX-Loop: list@example.org\nPrecedence: bulk\n" + watching_signature + "From: Bob <bob@example.net>\nSubject: hello\n\nbody\n", .queries = "127.0.0.1 TXT _dmarc.example.net\n"},
    // A signature over nothing the rules touch: no policy to ask for.
    header_row{.name = "keep_signed_no_conflict_no_lookup", .args = {"-k", "-x", "list@example.org", "-A", list_help}, .input = gmail_signed, .out = list_help + "\nX-Loop: list@example.org\nPrecedence: bulk\n" + gmail_signed},
    header_row{.name = "keep_signed_without_a_signature", .args = {"-k", "-x", "l", "-A", "X-A: 1"}, .input = posting, .out = "X-A: 1\nX-Loop: l\nPrecedence: bulk\n" + posting_kept + "\nbody\n"}),
    [](const ::testing::TestParamInfo<header_row> &info) { return std::string(info.param.name); });
// clang-format on

// A header block longer than -k holds is filtered as without -k: the
// list's lines at the end, the signed Sender removed.
TEST(keep_signed, block_beyond_the_bound_is_filtered_as_without) {
  std::string filler;
  for (int i = 0; filler.size() <= HEADER_BLOCK_MAX; ++i)
    filler += "X-Filler-" + std::to_string(i) + ": " + std::string(70, 'f') + "\n";
  for (bool hand_off : {false, true}) {
    run_options o;
    o.args = {"-k", "-A", list_help};
    if (hand_off)
      o.args.insert(o.args.end(), {"--", "/bin/cat"});
    o.input = filler + signature + "Sender: alice@example.com\n\nbody\n";
    run_result r = run_quorvenal(o);
    SCOPED_TRACE(hand_off ? "hand-off form" : "stream form");
    EXPECT_TRUE(r.exited && r.status == 0) << test_support::describe(r);
    EXPECT_TRUE(test_support::same_bytes(filler + signature + list_help + "\n" + bulk_body, r.out));
  }
}

// The hand-off's loop watch reads the X-Loop headers of the held block,
// a signed one that stays included.
TEST(keep_signed, loop_watch_reads_the_held_block) {
  run_options o;
  o.args = {"-k", "-x", "list@example.org", "--", "/bin/cat"};
  o.input = counted("from:x-loop") + "X-Loop: list@example.org\nFrom: a\n\nbody\n";
  run_result r = run_quorvenal(o);
  expect_run(
      r, 0, "",
      r.invocation_name +
          ": message dropped as a mail loop: it already carries \"X-Loop: list@example.org\"\n");
}

// A From domain whose DNS servers never answer: the lookup gives up at
// its deadline, and the signatures win, as they do where nobody can say
// whether the domain enforces DMARC.
TEST(keep_signed, policy_lookup_unanswered_the_signatures_win) {
  run_options o;
  o.args = {"-k", "-r", "--", "/bin/cat"};
  const std::string signed_silent =
      "DKIM-Signature: v=1; a=rsa-sha256; d=silent.example.org; s=s; bh=x=; b=y=;\n"
      "\th=from:reply-to\nFrom: Carol <carol@silent.example.org>\nReply-To: carol@example.com\n"
      "\nbody\n";
  o.input = signed_silent;
  dns_run run;
  run_with_dns(o, run);
  SKIP_WITHOUT_PRIVATE_DNS(run);
  expect_run(run.r, 0, "Precedence: bulk\n" + signed_silent, "");
  // The one name, asked of the one server as often as the resolver tries.
  std::string asked = "127.0.0.1 TXT _dmarc.silent.example.org\n";
  ASSERT_FALSE(run.queries.empty());
  for (std::size_t at = 0; at < run.queries.size(); at += asked.size())
    EXPECT_EQ(run.queries.substr(at, asked.size()), asked);
}

// The memory -k holds the block in is asked for before anything is read:
// refused, it is a failure like the others, with status 1, or 75 where
// the transport agent can still keep the posting. Standard input is a
// directory, which a read would fail on with another message.
TEST(keep_signed, refused_memory_for_the_block) {
  SKIP_WITHOUT_PRELOAD();
  for (bool hand_off : {false, true}) {
    run_options o;
    o.argv0 = "./lists/../bin/quorvenal";
    o.args = {"-k", "-x", "list@example.org"};
    if (hand_off)
      o.args.insert(o.args.end(), {"--", "/bin/echo", "the mailer ran"});
    o.env = test_support::refuse_alloc_env(sizeof(signed_block));
    o.in = input_kind::path;
    o.in_path = "/";
    SCOPED_TRACE(hand_off ? "hand-off form" : "stream form");
    expect_run(run_quorvenal(o), hand_off ? STATUS_TEMPFAIL : 1, "",
               *o.argv0 + ": malloc(HEADER_BLOCK_MAX) failed!\n");
  }
}

// The control: with that allocation served, the same run fails on the
// directory it reads.
TEST(keep_signed, refused_memory_control) {
  SKIP_WITHOUT_PRELOAD();
  run_options o;
  o.argv0 = "quorvenal";
  o.args = {"-k"};
  o.env = test_support::refuse_alloc_env(sizeof(signed_block) + 1);
  o.in = input_kind::path;
  o.in_path = "/";
  expect_run(run_quorvenal(o), 1, "", "quorvenal: read() failed: Is a directory\n");
}

} // namespace
