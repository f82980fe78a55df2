#include <gtest/gtest.h>

#include "kelmora/diagnostics/pattern.hpp"
#include "kelmora/errors.hpp"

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
