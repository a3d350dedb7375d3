// The built binary, run as a mail transport agent runs it.
#include <gtest/gtest.h>

#include "header_filter.hpp"
#include "run_binary.hpp"

using test_support::run_options;
using test_support::run_quorvenal;

TEST(quorvenal, refused_input_buffer) {
  SKIP_WITHOUT_PRELOAD();
  run_options o;
  o.argv0 = "./lists/../quorvenal";
  o.env = test_support::refuse_alloc_env(INBUFSIZE);
  o.input = "Subject: x\n\nbody\n";
  auto r = run_quorvenal(o);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "./lists/../quorvenal: malloc(INBUFSIZE) failed!\n");
}

TEST(quorvenal, plain_run) {
  run_options o;
  o.input = "Received: x\nSubject: y\n\nbody\n";
  for (auto in : {test_support::input_kind::pipe, test_support::input_kind::file,
                  test_support::input_kind::socket}) {
    o.in = in;
    for (auto out : {test_support::output_kind::pipe, test_support::output_kind::file}) {
      o.out = out;
      auto r = run_quorvenal(o);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "Subject: y\nPrecedence: bulk\n\nbody\n");
      EXPECT_EQ(r.err, "");
    }
  }
}
