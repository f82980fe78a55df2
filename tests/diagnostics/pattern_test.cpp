// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "kelmora/diagnostics/pattern.hpp"
#include "kelmora/models/errors.hpp"

namespace kelmora::diagnostics {
namespace {

TEST(Pattern, SearchesOrMatchesWhole) {
  const Pattern search(R"(\bFAULT\b)", true);
  EXPECT_TRUE(search.matches("Motor fault 3"));
  EXPECT_FALSE(search.matches("Motor faults"));
  EXPECT_FALSE(search.matches(""));

  const Pattern whole("NO (?:FAULT|ALARM)", false, Pattern::Mode::FULL_MATCH);
  EXPECT_TRUE(whole.matches("NO ALARM"));
  EXPECT_FALSE(whole.matches("NO ALARMS"));      // the end is anchored
  EXPECT_FALSE(whole.matches("LINE NO FAULT"));  // and so is the start
  EXPECT_FALSE(whole.matches("no alarm"));       // case-sensitive unless asked
  // Alternation binds inside the anchors, not across them.
  const Pattern either("A|B", false, Pattern::Mode::FULL_MATCH);
  EXPECT_FALSE(either.matches("AB"));
  EXPECT_TRUE(either.matches("B"));
}

// The Windows build matches with another engine than the Linux build; these are the constructs the
// program's rules use, with the answers both engines must give (byte-wise classes, ASCII-only case).
TEST(Pattern, SameAnswersOnEveryEngine) {
  struct Case {
    const char* pattern;
    bool caseless;
    Pattern::Mode mode;
    const char* subject;
    bool expected;
  };
  constexpr auto S = Pattern::Mode::SEARCH;
  constexpr auto F = Pattern::Mode::FULL_MATCH;
  const Case cases[] = {
      {R"(\b(FIRST\s*OUT|FIRSTOUT)\b)", true, S, "Line first  out word", true},
      {R"(\b(FIRST\s*OUT|FIRSTOUT)\b)", true, S, "FirstOutput", false},
      {R"(\b(FAULT(?:S|ED)?|FLT)\b)", true, S, "drive faulted", true},
      {R"(\b(FAULT(?:S|ED)?|FLT)\b)", true, S, "FaultedX", false},
      {R"(\b(FAULT(?:S|ED)?|FLT)\b)", true, S, "Motor_FLT", false},  // "_" is a word character
      {R"(\bJAM\b)", true, S, "conveyor jam", true},
      {"(?:^| )RUNNING\\z", false, S, "CELL RUNNING", true},
      {"(?:^| )RUNNING\\z", false, S, "CELL RUNNING X", false},
      {"(?:^| )RUNNING\\z", false, S, "CELLRUNNING", false},
      {"(?:MOTOR|PUMP)\\d+", false, F, "PUMP12", true},
      {"(?:MOTOR|PUMP)\\d+", false, F, "PUMP12A", false},
      {"(?:.* )?NO (?:ACTIVE )?(?:FAULT|FAULTS)", false, F, "LINE NO ACTIVE FAULTS", true},
      {"(?:.* )?NO (?:ACTIVE )?(?:FAULT|FAULTS)", false, F, "NO FAULTS PRESENT", false},
      {"(?!)", false, S, "anything", false},
      {"(?!)", false, S, "", false},
      {"x?", false, F, "", true},
      // Bytes above ASCII are no letters, digits or blanks and have no case.
      {"\xd6L", true, S, "\xf6l", false},  // Latin-1 letters in a Windows code page
      {"\xd6L", true, S, "\xd6l", true},
      {R"(\w)", false, S, "\xc3\xa9\xdf", false},
      {R"(\d)", false, S, "\xd9\xa3\xb2", false},
      {R"(A\sB)", false, F, "A\xa0" "B", false},
  };
  for (const Case& c : cases) {
    const Pattern pattern(c.pattern, c.caseless, c.mode);
    EXPECT_EQ(pattern.matches(c.subject), c.expected)
        << Pattern::engine() << ": " << c.pattern << " on \"" << c.subject << "\"";
  }
}

TEST(Pattern, RefusesAPatternThatDoesNotCompile) {
  try {
    Pattern broken("(unclosed", false);
    ADD_FAILURE() << "compiled";
  } catch (const InvalidArgument& error) {
    EXPECT_NE(std::string(error.what()).find("(unclosed"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelmora::diagnostics
