// SPDX-License-Identifier: Apache-2.0
#include "kelmora/view/glance_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

namespace kelmora::view {
namespace {

TEST(GlanceText, ValuesAndValueTextsForACard) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<plc::Value, const char*> cases[] = {
      {plc::Value(), "—"},
      {plc::Value(true), "TRUE"},
      {plc::Value(false), "FALSE"},
      {plc::Value(42), "42"},
      {plc::Value(-7), "-7"},
      {plc::Value(18446744073709551615ULL), "18446744073709551615"},
      {plc::Value(2.5), "2.500"},
      {plc::Value(3.0), "3.000"},
      {plc::Value(nan), "nan"},
      {plc::Value(-inf), "-inf"},
      // The table's Current Value texts.
      {plc::Value("True"), "True"},
      {plc::Value("42"), "42"},
      {plc::Value("2.5"), "2.500"},
      {plc::Value("3.0"), "3"},
      {plc::Value("-0.0"), "0"},
      {plc::Value("1e-05"), "0.000"},
      {plc::Value("1.5e+20"), "150000000000000000000"},
      {plc::Value("0.0005"), "0.001"},
      {plc::Value("inf"), "inf"},
      {plc::Value("-inf"), "-inf"},
      {plc::Value("nan"), "nan"},
      {plc::Value("  12.25  "), "12.250"},
      {plc::Value("5."), "5"},
      {plc::Value(".5"), "0.500"},
      {plc::Value("+5"), "5"},
      {plc::Value("1E3"), "1000"},
      {plc::Value("Infinity"), "inf"},
      {plc::Value("'Bracket A'"), "'Bracket A'"},
      {plc::Value("[1, 2]"), "[1, 2]"},
      {plc::Value("0x10"), "0x10"},
      {plc::Value("1e"), "1e"},
      {plc::Value("."), "."},
      {plc::Value("—"), "—"},
      {plc::Value("   "), "—"},
      {plc::Value(plc::Value::List{plc::Value(1), plc::Value(2)}), "[1, 2]"},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(glance_value_text(value), expected) << plc::value_text(value);
}

}  // namespace
}  // namespace kelmora::view
