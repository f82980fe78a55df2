// SPDX-License-Identifier: Apache-2.0
#include "kelmora/view/glance_text.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <variant>

#include "kelmora/models/tag_node.hpp"

namespace kelmora::view {
namespace {

constexpr const char* DASH = "—";

// A text that reads as a real number the way the value texts write them: sign, digits, point and
// exponent, or inf, infinity and nan in any case. Blanks around it are allowed.
std::optional<double> read_real(std::string_view text) {
  text = models::trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  if (models::equals_ignoring_case(text, "inf") || models::equals_ignoring_case(text, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (models::equals_ignoring_case(text, "nan")) return std::nan("");
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exponent;
    if (exponent == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range reads as infinity, as it would for any reader of real numbers.
  if (error == std::errc::result_out_of_range) value = HUGE_VAL;
  else if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

std::string three_decimals(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

// A whole value as the integer's digits, any other as three decimals.
std::string real_for_glance(double value) {
  if (std::isfinite(value) && value == std::floor(value)) {
    if (value == 0.0) return "0";
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    return buffer;
  }
  return three_decimals(value);
}

}  // namespace

std::string glance_value_text(const plc::Value& value) {
  const auto& storage = value.storage();
  if (value.is_absent()) return DASH;
  if (value.is_bool()) return value.as_bool() ? "TRUE" : "FALSE";
  if (const auto* whole = std::get_if<std::int64_t>(&storage)) return std::to_string(*whole);
  if (const auto* whole = std::get_if<std::uint64_t>(&storage)) return std::to_string(*whole);
  if (const auto* real = std::get_if<double>(&storage)) return three_decimals(*real);
  std::string text(models::trim(value.is_text() ? value.as_text() : plc::value_text(value)));
  if (text.empty() || text == DASH) return DASH;
  if (const auto number = read_real(text)) return real_for_glance(*number);
  return text;
}

}  // namespace kelmora::view
