// SPDX-License-Identifier: Apache-2.0
#include "text/count_text.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include <gtest/gtest.h>

namespace kelmora::text {
namespace {

TEST(FormatCount, CommaBetweenGroupsOfThreeDigits) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {99, "99"},
      {100, "100"},
      {999, "999"},
      {1000, "1,000"},
      {12345, "12,345"},
      {123456, "123,456"},
      {1234567, "1,234,567"},
      {12345678, "12,345,678"},
      {-7, "-7"},
      {-1234, "-1,234"},
      {-123456, "-123,456"},
      {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
      {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const auto& [count, expected] : cases) EXPECT_EQ(format_count(count), expected) << count;
}

}  // namespace
}  // namespace kelmora::text
