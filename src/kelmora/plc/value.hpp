// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelmora::plc {

// A value read from a controller: absent, bool, whole number, real, text, list or ordered map.
class Value {
 public:
  using List = std::vector<Value>;
  // Entries in the order the controller (or the structure) gives them.
  using Map = std::vector<std::pair<std::string, Value>>;
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, List, Map>;

  Value() = default;
  Value(bool v) : data_(v) {}  // NOLINT(google-explicit-constructor)
  Value(int v) : data_(static_cast<std::int64_t>(v)) {}  // NOLINT(google-explicit-constructor)
  Value(long v) : data_(static_cast<std::int64_t>(v)) {}  // NOLINT(google-explicit-constructor)
  Value(long long v) : data_(static_cast<std::int64_t>(v)) {}  // NOLINT(google-explicit-constructor)
  Value(unsigned v) : data_(static_cast<std::uint64_t>(v)) {}  // NOLINT(google-explicit-constructor)
  Value(unsigned long v) : data_(static_cast<std::uint64_t>(v)) {}  // NOLINT(google-explicit-constructor)
  Value(unsigned long long v) : data_(static_cast<std::uint64_t>(v)) {}  // NOLINT
  Value(double v) : data_(v) {}  // NOLINT(google-explicit-constructor)
  Value(float v) : data_(static_cast<double>(v)) {}  // NOLINT(google-explicit-constructor)
  Value(std::string v) : data_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Value(const char* v) : data_(std::string(v)) {}  // NOLINT(google-explicit-constructor)
  Value(std::string_view v) : data_(std::string(v)) {}  // NOLINT(google-explicit-constructor)
  Value(List v) : data_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Value(Map v) : data_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  bool is_absent() const { return std::holds_alternative<std::monostate>(data_); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(data_) || std::holds_alternative<std::uint64_t>(data_); }
  bool is_real() const { return std::holds_alternative<double>(data_); }
  bool is_number() const { return is_bool() || is_int() || is_real(); }  // bool counts as 0/1
  bool is_text() const { return std::holds_alternative<std::string>(data_); }
  bool is_list() const { return std::holds_alternative<List>(data_); }
  bool is_map() const { return std::holds_alternative<Map>(data_); }

  const Storage& storage() const { return data_; }
  bool as_bool() const { return std::get<bool>(data_); }
  const std::string& as_text() const { return std::get<std::string>(data_); }
  const List& as_list() const { return std::get<List>(data_); }
  const Map& as_map() const { return std::get<Map>(data_); }
  // The numeric value of a bool, whole number or real; 0 for anything else.
  double as_double() const;

  // Equality by value: numbers numerically (true == 1, 2 == 2.0, NaN never equal), text exactly,
  // lists and maps element by element.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage data_;
};

// The one text form of a read value in logs, tables, events and reasons: None, True/False, 42, 5.0,
// 1e-05, 'text', [1, 2], {'a': 1}.
std::string value_text(const Value& value);
// The real-number part of value_text: shortest round-trip text, "5.0", "1e-05", "1.5e+20", "inf", "nan".
std::string real_text(double value);

}  // namespace kelmora::plc
