// SPDX-License-Identifier: Apache-2.0
// The command line's own JSON writer: what it writes must read back as the values it was given, in
// the same text nlohmann's dump() gives for the same document.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/cli/json_writer.hpp"

namespace {

using json = nlohmann::ordered_json;
using kelmora::cli::append_json_string;
using kelmora::cli::append_json_value;
using kelmora::cli::append_json_value_text;
using kelmora::cli::JsonWriter;
using kelmora::plc::Value;

std::string string_text(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(JsonWriter, StringsAreEscapedAsNlohmannEscapesThem) {
  const std::vector<std::string> texts = {
      "",
      "Motor_1.Speed",
      "quote \" backslash \\ slash /",
      std::string("controls \b\f\n\r\t \x01 \x1f \x7f end"),
      std::string("nul \0 inside", 12),
      "Grüße, 温度, 🙂 (two, three and four bytes)",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(string_text(text), json(text).dump());
  }
}

// Plain bytes are skipped eight at a time: a byte that needs escaping must be found in any place of a
// block, and text gathered in a StagedText must come out the same as appended straight to a string.
TEST(JsonWriter, EveryByteThatNeedsEscapingIsFoundWhereverItStands) {
  const std::string base = "Station_12345_Value_abcdefgh";
  for (const std::string special : {"\"", "\\", "\x01", "\x1f", "\n", "\xC3\xA9", "\x7f"}) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      std::string text = base;
      text.insert(at, special);
      SCOPED_TRACE(json(text).dump());
      EXPECT_EQ(string_text(text), json(text).dump());
    }
  }
  std::string staged;
  const std::string long_text(5000, 'x');
  {
    kelmora::cli::StagedText out(staged);
    for (const std::string& text : {base, long_text, std::string("a\"b"), base}) append_json_string(out, text);
  }
  EXPECT_EQ(staged, json(base).dump() + json(long_text).dump() + json("a\"b").dump() + json(base).dump());
}

TEST(JsonWriter, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  struct Case {
    std::string bytes;
    std::string read_back;
  };
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"a\xFF" "b", "a" + R + "b"},                   // never a UTF-8 byte
      {"a\x80" "b", "a" + R + "b"},                   // a continuation byte alone
      {"\xC3", R},                                    // cut short at the end
      {"\xC3" "A", R + "A"},                          // cut short by an ASCII byte
      {"\xC0\xAF", R + R},                            // an overlong form
      {"\xED\xA0\x80", R + R + R},                    // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},            // past U+10FFFF
      {"\xE2\x82" "x\xE2\x82\xAC", R + "x\xE2\x82\xAC"},  // a cut sequence, then a whole euro sign
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.read_back).dump());
    const std::string text = string_text(c.bytes);
    const json parsed = json::parse(text);  // throws on anything that is not valid UTF-8 JSON
    EXPECT_EQ(parsed.get<std::string>(), c.read_back);
  }
}

TEST(JsonWriter, PolledValuesReadBackAsThemselves) {
  struct Case {
    Value value;
    json expected;
  };
  const std::vector<Case> cases = {
      {Value(), nullptr},
      {Value(true), true},
      {Value(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min()},
      {Value(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max()},
      {Value(1.25), 1.25},
      {Value(0.1), 0.1},
      {Value(-3.0), -3.0},
      {Value(1e300), 1e300},
      {Value(5e-324), 5e-324},
      {Value(std::nan("")), nullptr},
      {Value(-std::numeric_limits<double>::infinity()), nullptr},
      {Value("a \"quoted\"\n line"), "a \"quoted\"\n line"},
      {Value(Value::List{Value(1.5), Value(Value::List{}), Value("x")}), json::array({1.5, json::array(), "x"})},
      {Value(Value::Map{{"PRE", Value(std::int64_t{5000})}, {"EN", Value(false)}, {"Sub", Value(Value::Map{})}}),
       json{{"PRE", 5000}, {"EN", false}, {"Sub", json::object()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.dump());
    std::string out;
    append_json_value(out, c.value);
    const json parsed = json::parse(out);
    EXPECT_EQ(parsed, c.expected);
    // A real number stays one, also when it is whole.
    if (c.value.is_real() && c.expected.is_number()) {
      EXPECT_TRUE(parsed.is_number_float()) << out;
    }
    // On one line, as nlohmann writes it.
    if (!c.value.is_real()) {
      EXPECT_EQ(out, c.expected.dump());
    }
    // The value's text as the monitor writes it beside the value.
    std::string text;
    append_json_value_text(text, c.value);
    EXPECT_EQ(text, json(kelmora::plc::value_text(c.value)).dump());
  }
}

TEST(JsonWriter, DocumentsAreWrittenWithNlohmannsLayout) {
  const json doc = json::parse(R"({
    "path": "127.0.0.1:44818/0",
    "information": {"name": "Line 3 \"Press\"", "serial": 4242, "slot": 0, "revision": "33.11"},
    "tags": [{"name": "A", "dimensions": [10, 0, 0]}, {"name": "B", "dimensions": []}],
    "empty_object": {},
    "nested": [[], [{}], [1, -2, 3.5, true, false, null]],
    "node_count": 4800000
  })");
  // Nested deeper than the indentation's blanks come in one piece.
  const json deep = json::parse(R"({"deep": [[[[[[[[[[[[[[[[[[[[{"leaf": [1, 2]}]]]]]]]]]]]]]]]]]]]]})");
  for (const int indent : {-1, 0, 2, 4}) {
    SCOPED_TRACE(indent);
    for (const json* document : {&doc, &deep}) {
      std::string out;
      JsonWriter(out, indent).value(*document);
      EXPECT_EQ(out, document->dump(indent));
    }
  }
  // Built key by key, the same text.
  std::string out;
  JsonWriter w(out, 2);
  w.begin_object().key("path").value("127.0.0.1:44818/0").key("information").value(doc["information"]);
  w.key("tags").begin_array();
  w.begin_object().key("name").value("A").key("dimensions").value(doc["tags"][0]["dimensions"]).end_object();
  w.begin_object().key("name").value("B").key("dimensions").begin_array().end_array().end_object();
  w.end_array();
  w.key("empty_object").begin_object().end_object();
  w.key("nested").value(doc["nested"]);
  w.key("node_count").value(std::size_t{4800000}).end_object();
  w.finish();
  EXPECT_EQ(out, doc.dump(2));
}

}  // namespace
