// SPDX-License-Identifier: Apache-2.0
#include "text/wrap_text.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace kelmora::text {
namespace {

TEST(WrapText, BreaksLongLinesBetweenWordsUnderTheirOwnText) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string expected;
  };
  const Case cases[] = {
      {"short line\n", 10, "short line\n"},
      {"aaa bbb ccc ddd", 10, "aaa bbb\nccc ddd"},
      // a paragraph broken by hand is joined and broken again
      {"aaa\nbbb ccc ddd eee", 10, "aaa bbb\nccc ddd\neee"},
      {"  --a  one two\n       three four\n  --b  five", 17, "  --a  one two\n       three four\n  --b  five"},
      {"  --a  one two three\n       four\n  --b  five", 17, "  --a  one two\n       three four\n  --b  five"},
      {"head:\n  item one\n  - item two", 40, "head:\n  item one\n  - item two"},
      {"text that\n--goes on", 40, "text that --goes on"},
      {"cmd one two three four \\\n    five", 10, "cmd one two three four \\\n    five"},
      {"  indented text runs on", 10, "  indented\n  text\n  runs on"},
      {"  name    what it does here", 20, "  name    what it\n          does here"},
      {"a  verylongwordthatdoesnotfit b", 10, "a\n   verylongwordthatdoesnotfit\n   b"},
      {"x\n\nyyy zzz www", 10, "x\n\nyyy zzz\nwww"},
      {"x\n", 10, "x\n"},
      {"\xC3\xB6\xC3\xB6\xC3\xB6 \xC3\xB6\xC3\xB6\xC3\xB6 abc", 10, "\xC3\xB6\xC3\xB6\xC3\xB6 \xC3\xB6\xC3\xB6\xC3\xB6\nabc"},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_text(c.text, c.width), c.expected) << c.text;
}

TEST(WrapText, KeepsEveryWordAndNoLineLongerThanTheWidth) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "word" + std::to_string(i) + (i % 37 == 36 ? "\n" : " ");
  const std::string wrapped = wrap_text(text, 80);
  std::istringstream lines(wrapped);
  std::string before, after;
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  std::istringstream a(text), b(wrapped);
  for (std::string word; a >> word;) before += word + " ";
  for (std::string word; b >> word;) after += word + " ";
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace kelmora::text
