// SPDX-License-Identifier: Apache-2.0
// Get_Instance_Attribute_List replies of the Symbol object, with both attribute sets the client asks
// for (with and without external access).
#include <array>
#include <cstddef>
#include <cstdint>

#include "eip/cip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::uint16_t, 4> with_access{1, 2, 8, 10};
  static constexpr std::array<std::uint16_t, 3> without_access{1, 2, 8};
  if (size == 0) return 0;
  const eip::ByteView body(data + 1, size - 1);
  try {
    const auto entries = (data[0] & 1) != 0 ? eip::decode_tag_list(body, with_access) : eip::decode_tag_list(body, without_access);
    for (const eip::SymbolEntry& e : entries) {
      (void)eip::is_system_symbol(e);
      (void)eip::is_program_symbol(e.name);
    }
  } catch (const eip::Error&) {
  }
  return 0;
}
