// The loop watch of the hand-off form: does a header block hold an X-Loop
// header with our value? A wrong "yes" drops a posting without a trace, a
// wrong "no" lets a loop go round, so each verdict is checked however the
// reads cut the block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "capture.hpp"
#include "fd.hpp"
#include "header_filter.hpp"
#include "io.hpp"
#include "model.hpp"

using namespace std::string_literals;
namespace {

using test_support::PrintTo;

// Where -k asks for the From domain's DMARC policy: it enforces, and the
// signatures win. Never the DNS.
dmarc_result enforced(std::string_view, int) {
  dmarc_result r{};
  r.verdict = dmarc_verdict::enforced;
  return r;
}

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
      {"signed_and_kept", ours,
       "DKIM-Signature: v=1; a=r; d=e; s=s; bh=x; b=y; h=from:x-loop\nX-Loop: list@example.org\n\n",
       loops},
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
  state.lookup = enforced;
  test_support::feed_in_pieces(state, c.input, cuts, *cap.out);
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
