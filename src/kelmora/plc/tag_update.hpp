// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelmora/plc/value.hpp"

namespace kelmora::plc {

// How one read of one tag went: GOOD with a value, BAD with an error.
enum class Quality : std::uint8_t { GOOD, BAD };

// "GOOD" or "BAD": the quality as poll logs, tables, cards and outputs write it.
constexpr std::string_view text(Quality quality) { return quality == Quality::GOOD ? "GOOD" : "BAD"; }

// One polled result for one tag in one poll cycle.
struct TagUpdate {
  std::string timestamp;  // local time of the cycle, YYYY-MM-DDTHH:MM:SS.mmm
  std::string tag;        // full path as requested
  Value value;            // absent for a BAD update
  // "" (the empty text) on the first good read of a run; the last good value otherwise; absent on a
  // BAD update of a tag that has not been read well yet.
  std::optional<Value> previous_value;
  std::string last_change;  // timestamp of the cycle of the last change; empty when none
  std::int64_t change_count = 0;
  Quality quality = Quality::GOOD;
  std::string error;
  bool changed = false;

  bool is_first_read() const { return previous_value && previous_value->is_text() && previous_value->as_text().empty(); }
};

}  // namespace kelmora::plc
