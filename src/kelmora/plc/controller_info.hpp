// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmora::plc {

// What a controller told of itself during an upload; a field is empty when it did not tell it.
struct ControllerInfo {
  // The controller's own name; the product name when its firmware has no name object.
  std::optional<std::string> name;
  std::optional<std::string> product_name;
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> device_type;
  std::optional<std::uint16_t> product_code;
  std::optional<std::string> revision;  // "major.minor"
  std::optional<std::uint32_t> serial;
  std::optional<std::uint8_t> slot;     // the CPU's backplane slot, when the controller path names one
  // Microseconds since 1970 UTC by the controller's clock, and how far that clock is ahead of this
  // computer's.
  std::optional<std::int64_t> controller_clock_us;
  std::optional<double> clock_offset_s;
  // What the optional queries could not tell, by query ("clock", "controller_name", ...), so that a
  // snapshot says why a detail is missing.
  std::vector<std::pair<std::string, std::string>> optional_queries;

  friend bool operator==(const ControllerInfo&, const ControllerInfo&) = default;
};

}  // namespace kelmora::plc
