// SPDX-License-Identifier: Apache-2.0
#include "text/ascii_case.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kelmora::text {
namespace {

TEST(AsciiCase, ChangesAsciiLettersOnly) {
  struct Case {
    std::string text, lowered, uppered;
  };
  // The characters either side of each letter range, and UTF-8 bytes (over 0x7F) that a signed char
  // makes negative: none of them may change.
  const Case cases[] = {
      {"", "", ""},
      {"Motor1.Speed", "motor1.speed", "MOTOR1.SPEED"},
      {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},
      {"Program:Main.Step_2", "program:main.step_2", "PROGRAM:MAIN.STEP_2"},
      {"St\xC3\xB6rung \xC3\x84", "st\xC3\xB6rung \xC3\x84", "ST\xC3\xB6RUNG \xC3\x84"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lower(c.text), c.lowered) << c.text;
    EXPECT_EQ(upper(c.text), c.uppered) << c.text;
    std::string in_place = c.text;
    make_lower(in_place);
    EXPECT_EQ(in_place, c.lowered) << c.text;
    make_upper(in_place);
    EXPECT_EQ(in_place, upper(c.lowered)) << c.text;
  }
  static_assert(ascii_lower('Q') == 'q' && ascii_upper('q') == 'Q' && ascii_lower('\xC4') == '\xC4');
}

}  // namespace
}  // namespace kelmora::text
