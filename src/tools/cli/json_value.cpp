// SPDX-License-Identifier: Apache-2.0
#include "json_value.hpp"

#include <cmath>

namespace kelmora::cli {

nlohmann::ordered_json value_json(const plc::Value& value) {
  using json = nlohmann::ordered_json;
  const auto& s = value.storage();
  if (value.is_absent()) return nullptr;
  if (const auto* b = std::get_if<bool>(&s)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&s)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&s)) return *u;
  if (const auto* d = std::get_if<double>(&s)) return std::isfinite(*d) ? json(*d) : json(nullptr);
  if (value.is_text()) return value.as_text();
  if (value.is_list()) {
    json list = json::array();
    for (const auto& element : value.as_list()) list.push_back(value_json(element));
    return list;
  }
  json map = json::object();
  for (const auto& [key, element] : value.as_map()) map[key] = value_json(element);
  return map;
}

}  // namespace kelmora::cli
