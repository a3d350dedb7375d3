// A GoogleTest check of two byte strings that may be megabytes long; for
// every test file, those that link test_fd alone too.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "fd.hpp"

namespace test_support {

// Equal bytes, or a message that shows both sides escaped around the
// first difference, for outputs too long to print whole.
inline ::testing::AssertionResult same_bytes(const std::string &expected,
                                             const std::string &actual) {
  if (expected == actual)
    return ::testing::AssertionSuccess();
  std::size_t n = std::min(expected.size(), actual.size());
  std::size_t at = static_cast<std::size_t>(
      std::mismatch(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(n),
                    actual.begin())
          .first -
      expected.begin());
  std::size_t from = at > 64 ? at - 64 : 0;
  auto window = [&](const std::string &s) {
    return escaped(from < s.size() ? s.substr(from, 192) : "");
  };
  return ::testing::AssertionFailure()
         << "first difference at byte " << at << " (expected " << expected.size() << " bytes, got "
         << actual.size() << ")\n  from byte " << from << ", expected: \"" << window(expected)
         << "\"\n  from byte " << from << ", actual:   \"" << window(actual) << "\"";
}

} // namespace test_support
