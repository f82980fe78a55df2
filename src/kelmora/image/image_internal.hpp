// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "kelmora/image/controller_image.hpp"

namespace kelmora::image {

inline constexpr std::size_t STRING_CAPACITY = 82;

struct ControllerImage::Impl {
  // Node-based, so DataType addresses stay put while the image moves.
  std::map<std::string, DataType, std::less<>> types;
  std::vector<const DataType*> structures;  // predefined first, then the image's in declaration order
  std::map<std::string, std::size_t, std::less<>> tag_index;        // full name -> index in tags
  std::map<std::string, std::size_t, std::less<>> tag_index_lower;  // lower-cased full name -> index
};

// `count` consecutive elements (BOOL arrays: bits of 32-bit words) from or into `bytes`.
plc::Value decode_elements(const DataType& type, std::uint32_t count, std::span<const std::uint8_t> bytes);
void encode_elements(const DataType& type, std::uint32_t count, const plc::Value& value, std::span<std::uint8_t> bytes);

}  // namespace kelmora::image
