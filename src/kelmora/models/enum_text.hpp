// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kelmora::models {

// The member of an enumeration whose text value (in declaration order in `texts`) is `value`.
template <class E, std::size_t N>
std::optional<E> parse_enum_text(const std::array<std::string_view, N>& texts, std::string_view value) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == value) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace kelmora::models
