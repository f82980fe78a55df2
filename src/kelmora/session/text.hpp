// SPDX-License-Identifier: Apache-2.0
#pragma once

// Small text helpers of the machine session and the windows above it.

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kelmora/models/tag_node.hpp"

namespace kelmora::session {

// A real number written as optional sign, digits, optional decimal point and exponent, with blanks
// around it allowed; anything else (including "inf" and "nan") is absent.
inline std::optional<double> parse_real(std::string_view text) {
  text = models::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c != '-' && c != '.' && c != 'e' && c != 'E' && c != '+') return std::nullopt;
  }
  if (!digit) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Keeps the first occurrence of each text, in order.
inline std::vector<std::string> unique(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& item : items)
    if (seen.insert(item).second) out.push_back(item);
  return out;
}

inline void append(std::vector<std::string>& to, const std::vector<std::string>& items) {
  to.insert(to.end(), items.begin(), items.end());
}

// Left-aligned in `width` characters; longer texts are kept whole.
inline std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace kelmora::session
