// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <nlohmann/json.hpp>

#include "kelmora/plc/value.hpp"

namespace kelmora::cli {

// A value as typed JSON: true/false, numbers, text, arrays and objects in the controller's order;
// absent values, NaN and infinities (which JSON cannot hold) become null, so a line that prints one
// also carries the value's display text.
nlohmann::ordered_json value_json(const plc::Value& value);

}  // namespace kelmora::cli
