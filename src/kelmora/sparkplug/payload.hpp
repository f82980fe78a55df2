// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelmora::sparkplug {

// The Sparkplug data type numbers this program writes and reads (the scalar ones).
enum class DataType : std::uint32_t {
  Unknown = 0,
  Int8 = 1,
  Int16 = 2,
  Int32 = 3,
  Int64 = 4,
  UInt8 = 5,
  UInt16 = 6,
  UInt32 = 7,
  UInt64 = 8,
  Float = 9,
  Double = 10,
  Boolean = 11,
  String = 12,
  DateTime = 13,
  Text = 14,
};

// "Int8", "Boolean", ...; "Unknown(n)" for a number outside the scalar types.
std::string type_name(DataType type);

// A scalar value: absent (null), a bool, a signed or unsigned whole number, a float, a double or text.
using Scalar = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, float, double, std::string>;

struct PropertyValue {
  DataType type = DataType::String;
  Scalar value = {};  // monostate: is_null
  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;
};

struct Metric {
  std::string name = {};
  std::optional<std::uint64_t> alias = {};
  std::optional<std::uint64_t> timestamp = {};  // ms since the epoch, UTC
  DataType datatype = DataType::Unknown;
  bool is_historical = false;
  bool is_transient = false;
  Scalar value = {};  // monostate: is_null
  std::vector<std::pair<std::string, PropertyValue>> properties = {};

  bool is_null() const { return std::holds_alternative<std::monostate>(value); }
  friend bool operator==(const Metric&, const Metric&) = default;
};

struct Payload {
  std::optional<std::uint64_t> timestamp = {};
  std::optional<std::uint64_t> seq = {};
  std::vector<Metric> metrics = {};

  const Metric* find(std::string_view name) const;
  friend bool operator==(const Payload&, const Payload&) = default;
};

// A payload that is not a Sparkplug B protobuf message, or one with a value of the wrong kind for its type.
class DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(const std::string& message) : std::runtime_error(message) {}
};

// The protobuf bytes of a payload. A value that does not fit its data type (text for an Int32, say)
// throws std::invalid_argument.
std::string encode(const Payload& payload);
Payload decode(std::string_view bytes);

// A payload as JSON: {"timestamp", "seq", "metrics": [{"name", "timestamp", "datatype", "value",
// "is_historical", "is_null", "properties": {...}}]}. NaN and infinities become null.
nlohmann::ordered_json to_json(const Payload& payload);
nlohmann::ordered_json to_json(const Scalar& value);

// Milliseconds since the epoch, UTC, now.
std::uint64_t now_ms();

}  // namespace kelmora::sparkplug
