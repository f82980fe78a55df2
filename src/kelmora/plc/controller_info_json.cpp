// SPDX-License-Identifier: Apache-2.0
#include "kelmora/plc/controller_info_json.hpp"

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

namespace kelmora::plc {

namespace {

using Json = nlohmann::ordered_json;

template <class T>
void put(Json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

const Json* field(const Json& map, std::string_view key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &*found;
}

void get(const Json& map, std::string_view key, std::optional<std::string>& out) {
  if (const Json* v = field(map, key); v && v->is_string()) out = v->get<std::string>();
}

template <class T>
void get(const Json& map, std::string_view key, std::optional<T>& out) {
  const Json* v = field(map, key);
  if (!v) return;
  if constexpr (std::is_floating_point_v<T>) {
    if (v->is_number()) out = v->get<T>();
  } else if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) out = static_cast<T>(n);
  } else if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    const bool fits = n < 0 ? std::is_signed_v<T> && n >= static_cast<std::int64_t>(std::numeric_limits<T>::min())
                            : static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (fits) out = static_cast<T>(n);
  }
}

}  // namespace

Json to_json(const ControllerInfo& info) {
  Json out = Json::object();
  put(out, "name", info.name);
  put(out, "product_name", info.product_name);
  put(out, "vendor_id", info.vendor_id);
  put(out, "device_type", info.device_type);
  put(out, "product_code", info.product_code);
  put(out, "revision", info.revision);
  put(out, "serial", info.serial);
  put(out, "slot", info.slot);
  put(out, "controller_clock_us", info.controller_clock_us);
  put(out, "clock_offset_s", info.clock_offset_s);
  if (!info.optional_queries.empty()) {
    Json notes = Json::object();
    for (const auto& [query, why] : info.optional_queries) notes[query] = why;
    out["optional_queries"] = std::move(notes);
  }
  return out;
}

ControllerInfo controller_info_from_json(const Json& map) {
  ControllerInfo info;
  if (!map.is_object()) return info;
  get(map, "name", info.name);
  get(map, "product_name", info.product_name);
  get(map, "vendor_id", info.vendor_id);
  get(map, "device_type", info.device_type);
  get(map, "product_code", info.product_code);
  get(map, "revision", info.revision);
  get(map, "serial", info.serial);
  get(map, "slot", info.slot);
  get(map, "controller_clock_us", info.controller_clock_us);
  get(map, "clock_offset_s", info.clock_offset_s);
  if (const Json* notes = field(map, "optional_queries"); notes && notes->is_object())
    for (const auto& [query, why] : notes->items())
      if (why.is_string()) info.optional_queries.emplace_back(query, why.get<std::string>());
  return info;
}

}  // namespace kelmora::plc
