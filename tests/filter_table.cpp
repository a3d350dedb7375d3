#include "filter_table.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "capture.hpp"
#include "fd.hpp"
#include "from_domain_of.hpp"
#include "io.hpp"
#include "model.hpp"
#include "same_bytes.hpp"

std::string rep(std::size_t n, char c) {
  return std::string(n, c);
}

dmarc_result fake_lookup(std::string_view, int) {
  ++fake_lookups;
  dmarc_result r{};
  r.verdict = fake_verdict;
  return r;
}

namespace {

using test_support::captured_output;
using test_support::same_bytes;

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
  test_support::feed_in_pieces(state, c.input, cuts, *cap.out);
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
  std::size_t reach = LONGEST_RULE + 4;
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
TEST_P(filter_table, split_in_three_at_each_pair_of_points) {
  const message_case &c = row();
  if (c.input.size() > 64)
    return;
  for (std::size_t i = 1; i < c.input.size(); ++i)
    for (std::size_t j = i; j < c.input.size(); ++j)
      ASSERT_TRUE(same_bytes(c.expected, filter_pieces(c, {i, j})))
          << "split at " << i << " and " << j;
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

} // namespace
