// GoogleTest checks of a run of the binary (run_binary.hpp), for the test
// files that link test_support.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "run_binary.hpp"
#include "same_bytes.hpp"

namespace test_support {

// How a run must end: by exit(status), or killed by a signal.
struct run_end {
  bool exited;
  int code; // the exit status, or the signal
};
constexpr run_end exited_with(int status) {
  return {true, status};
}
constexpr run_end killed_by(int signal) {
  return {false, signal};
}

// The run ended as `end` says, with exactly these bytes on standard output
// and error. A failure shows how it ended, and the bytes around the first
// difference of a stream, however long it is.
inline void expect_run(const run_result &r, run_end end, const std::string &out,
                       const std::string &err) {
  if (end.exited) {
    EXPECT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.status, end.code) << describe(r);
  } else {
    EXPECT_FALSE(r.exited) << describe(r);
    EXPECT_EQ(r.signal, end.code) << describe(r);
  }
  EXPECT_TRUE(same_bytes(out, r.out)) << "standard output";
  EXPECT_TRUE(same_bytes(err, r.err)) << "standard error";
}

// The run ended by exit(status).
inline void expect_run(const run_result &r, int status, const std::string &out,
                       const std::string &err) {
  expect_run(r, exited_with(status), out, err);
}

} // namespace test_support
