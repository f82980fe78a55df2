// SPDX-License-Identifier: Apache-2.0
#include "kelmora/view/glance_text.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <variant>

namespace kelmora::view {
namespace {

std::string real_for_glance(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  if (value == std::floor(value)) {
    if (value == 0.0) return "0";  // -0.0 too
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
  }
  return buffer;
}

}  // namespace

std::string glance_value_text(const plc::Value& value) {
  const auto& storage = value.storage();
  if (const auto* whole = std::get_if<std::int64_t>(&storage)) return std::to_string(*whole);
  if (const auto* whole = std::get_if<std::uint64_t>(&storage)) return std::to_string(*whole);
  if (const auto* real = std::get_if<double>(&storage)) return real_for_glance(*real);
  return plc::value_text(value);
}

}  // namespace kelmora::view
