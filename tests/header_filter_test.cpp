#include "header_filter.hpp"
#include <gtest/gtest.h>
TEST(x, y) { EXPECT_TRUE(true); }
