// SPDX-License-Identifier: Apache-2.0
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kelmora/plc/value.hpp"

namespace kelmora::plc {
namespace {

struct TextCase {
  Value value;
  std::string text;
};

TEST(ValueText, RendersEveryKindOfValue) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<TextCase> cases = {
      {Value(), "None"},
      {Value(true), "True"},
      {Value(false), "False"},
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Value(0.1), "0.1"},
      {Value(5.0), "5.0"},
      {Value(-0.0), "-0.0"},
      {Value(123456789.0), "123456789.0"},
      {Value(1e16), "1e+16"},
      {Value(9999999999999998.0), "9999999999999998.0"},
      {Value(1e-5), "1e-05"},
      {Value(0.0001), "0.0001"},
      {Value(1.5e20), "1.5e+20"},
      {Value(12.5f), "12.5"},
      {Value(0.1f), "0.10000000149011612"},
      {Value(1.2345678901234567e-7), "1.2345678901234566e-07"},
      {Value(1e300), "1e+300"},
      {Value(inf), "inf"},
      {Value(-inf), "-inf"},
      {Value(std::nan("")), "nan"},
      {Value("Blue 12oz"), "'Blue 12oz'"},
      {Value(""), "''"},
      {Value("it's"), "\"it's\""},
      {Value("say \"hi\""), "'say \"hi\"'"},
      {Value("it's \"both\""), "'it\\'s \"both\"'"},
      {Value("back\\slash\ttab\nline\rcr"), "'back\\\\slash\\ttab\\nline\\rcr'"},
      {Value(std::string("bell\x07") + "del\x7f"), "'bell\\x07del\\x7f'"},
      {Value("Fördermotor 3 µm — ok"), "'Fördermotor 3 µm — ok'"},
      {Value("zero\u200bwidth"), "'zero\\u200bwidth'"},
      {Value(Value::List{1, 2.5, "x", Value::List{true, Value()}}), "[1, 2.5, 'x', [True, None]]"},
      {Value(Value::List{}), "[]"},
      {Value(Value::Map{{"Run", true}, {"Speed", 12.5}, {"Nest", Value::Map{{"a", Value::List{1}}}}}),
       "{'Run': True, 'Speed': 12.5, 'Nest': {'a': [1]}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_text(c.value), c.text) << c.text;
}

TEST(ValueEquality, ComparesByValue) {
  struct Case {
    Value a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {Value(1), Value(1.0), true},
      {Value(true), Value(1), true},
      {Value(std::uint64_t{5}), Value(5), true},
      {Value(std::uint64_t{18446744073709551615ULL}), Value(-1), false},
      {Value(1), Value(2), false},
      {Value(std::nan("")), Value(std::nan("")), false},
      {Value("a"), Value("a"), true},
      {Value("a"), Value("A"), false},
      {Value("1"), Value(1), false},
      {Value(), Value(), true},
      {Value(), Value(0), false},
      {Value(Value::List{1, 2}), Value(Value::List{1.0, 2}), true},
      {Value(Value::List{1, 2}), Value(Value::List{1}), false},
      {Value(Value::Map{{"a", 1}}), Value(Value::Map{{"a", 1}}), true},
      {Value(Value::Map{{"a", 1}}), Value(Value::Map{{"b", 1}}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.a == c.b, c.equal) << value_text(c.a) << " vs " << value_text(c.b);
}

}  // namespace
}  // namespace kelmora::plc
