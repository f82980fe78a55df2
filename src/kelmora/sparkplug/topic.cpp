// SPDX-License-Identifier: Apache-2.0
#include "kelmora/sparkplug/topic.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "kelmora/models/tag_node.hpp"

namespace kelmora::sparkplug {

std::string Topic::str() const {
  std::string t(NAMESPACE);
  for (const std::string* part : {&group, &type, &node, &device}) {
    if (part == &device && device.empty()) break;
    t += '/';
    t += *part;
  }
  return t;
}

std::optional<Topic> parse_topic(std::string_view text) {
  std::array<std::string_view, 5> parts{};
  std::size_t n = 0;
  while (true) {
    const auto slash = text.find('/');
    if (n == parts.size()) return std::nullopt;
    parts[n++] = text.substr(0, slash);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  if (n < 4 || parts[0] != NAMESPACE) return std::nullopt;
  Topic t{std::string(parts[1]), std::string(parts[2]), std::string(parts[3]), n == 5 ? std::string(parts[4]) : ""};
  static constexpr std::array<std::string_view, 8> TYPES = {"NBIRTH", "NDEATH", "NDATA", "NCMD",
                                                            "DBIRTH", "DDEATH", "DDATA", "DCMD"};
  bool known = false;
  for (auto type : TYPES) known = known || type == t.type;
  if (!known || t.group.empty() || t.node.empty()) return std::nullopt;
  if ((t.type[0] == 'D') != (n == 5) || (n == 5 && t.device.empty())) return std::nullopt;
  return t;
}

std::string topic_safe(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    out += (c == '/' || c == '+' || c == '#' || u < 0x20 || u == 0x7F) ? '_' : c;
  }
  if (out.empty()) out.push_back('_');
  return out;
}

bool valid_id(std::string_view id) { return !id.empty() && topic_safe(id) == id; }

DataType data_type_for(std::string_view controller_type) {
  static const std::pair<std::string_view, DataType> TYPES[] = {
      {"BOOL", DataType::Boolean}, {"SINT", DataType::Int8},     {"INT", DataType::Int16},    {"DINT", DataType::Int32},
      {"LINT", DataType::Int64},   {"USINT", DataType::UInt8},   {"UINT", DataType::UInt16},  {"UDINT", DataType::UInt32},
      {"ULINT", DataType::UInt64}, {"BYTE", DataType::UInt8},    {"WORD", DataType::UInt16},  {"DWORD", DataType::UInt32},
      {"LWORD", DataType::UInt64}, {"REAL", DataType::Float},    {"LREAL", DataType::Double},
  };
  const std::string upper = models::upper(controller_type);
  for (const auto& [name, type] : TYPES)
    if (upper == name) return type;
  return DataType::String;
}

Scalar scalar_for(DataType type, const plc::Value& value) {
  if (value.is_absent()) return std::monostate{};
  const auto& s = value.storage();
  switch (type) {
    case DataType::Boolean:
      if (value.is_bool()) return value.as_bool();
      break;
    case DataType::Int8: case DataType::Int16: case DataType::Int32: case DataType::Int64:
      if (const auto* i = std::get_if<std::int64_t>(&s)) return *i;
      if (const auto* u = std::get_if<std::uint64_t>(&s)) return static_cast<std::int64_t>(*u);
      if (value.is_bool()) return static_cast<std::int64_t>(value.as_bool());
      break;
    case DataType::UInt8: case DataType::UInt16: case DataType::UInt32: case DataType::UInt64:
      if (const auto* u = std::get_if<std::uint64_t>(&s)) return *u;
      if (const auto* i = std::get_if<std::int64_t>(&s)) return static_cast<std::uint64_t>(*i);
      if (value.is_bool()) return static_cast<std::uint64_t>(value.as_bool());
      break;
    case DataType::Float:
      if (value.is_number()) return static_cast<float>(value.as_double());
      break;
    case DataType::Double:
      if (value.is_number()) return value.as_double();
      break;
    default:
      break;
  }
  // A value that does not fit the type (or a structure, array or text) travels as its text.
  if (type == DataType::String || type == DataType::Text) return value.is_text() ? value.as_text() : plc::value_text(value);
  return std::monostate{};
}

}  // namespace kelmora::sparkplug
