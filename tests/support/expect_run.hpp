// GoogleTest checks of a run of the binary (run_binary.hpp), for the test
// files that link test_support.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "run_binary.hpp"

namespace test_support {

// The run ended by exit(status) with exactly these bytes on standard
// output and error; a failure shows the whole run.
inline void expect_run(const run_result &r, int status, const std::string &out,
                       const std::string &err) {
  EXPECT_TRUE(r.exited) << describe(r);
  EXPECT_EQ(r.status, status) << describe(r);
  EXPECT_EQ(escaped(r.out), escaped(out));
  EXPECT_EQ(escaped(r.err), escaped(err));
}

} // namespace test_support
