// SPDX-License-Identifier: Apache-2.0
#pragma once

// Helpers shared by the client's own source files (not part of the client's contract).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "eip/client.hpp"

namespace eip::detail {

// No Logix value comes near this; a reply claiming more is broken.
inline constexpr std::size_t MAX_VALUE_BYTES = 4u << 20;

// A decimal number of at most nine digits, nothing else.
std::optional<unsigned long> whole_number(std::string_view s);
// The controller lists BOOL arrays as DWORD arrays.
bool is_bool_array(SymbolType t);
bool is_integer_code(std::uint8_t code);
// Bytes of one element; throws Error for a type not uploaded or not known.
std::size_t element_size(SymbolType type, const std::map<std::uint16_t, Template>& templates);

}  // namespace eip::detail
