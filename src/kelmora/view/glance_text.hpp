// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "kelmora/plc/value.hpp"

namespace kelmora::view {

// A value as a dashboard card shows it, for scanning at a glance: "—" for none or a blank text, TRUE or
// FALSE, whole numbers as their digits, reals with three decimals, and a text that reads as a real
// number (as the Live Values table writes them) as a whole number when it is one and with three
// decimals otherwise; any other text trimmed, as it is.
std::string glance_value_text(const plc::Value& value);

}  // namespace kelmora::view
