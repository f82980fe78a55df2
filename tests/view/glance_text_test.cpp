// SPDX-License-Identifier: Apache-2.0
#include "kelmora/view/glance_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

namespace kelmora::view {
namespace {

TEST(GlanceText, ValuesForACard) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<plc::Value, const char*> cases[] = {
      {plc::Value(true), "True"},
      {plc::Value(false), "False"},
      {plc::Value(42), "42"},
      {plc::Value(-7), "-7"},
      // Whole numbers keep every digit, beyond what a double holds.
      {plc::Value(18446744073709551615ULL), "18446744073709551615"},
      {plc::Value(std::int64_t{9007199254740993}), "9007199254740993"},
      {plc::Value(2.5), "2.500"},
      {plc::Value(3.0), "3"},
      {plc::Value(-0.0), "0"},
      {plc::Value(1e-05), "0.000"},
      {plc::Value(0.0005), "0.001"},
      {plc::Value(1.5e20), "150000000000000000000"},
      {plc::Value(12.25), "12.250"},
      {plc::Value(nan), "nan"},
      {plc::Value(inf), "inf"},
      {plc::Value(-inf), "-inf"},
      {plc::Value(std::string("Bracket A")), "'Bracket A'"},
      {plc::Value(std::string("12")), "'12'"},
      {plc::Value(plc::Value::List{plc::Value(1), plc::Value(2)}), "[1, 2]"},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(glance_value_text(value), expected) << plc::value_text(value);
}

}  // namespace
}  // namespace kelmora::view
