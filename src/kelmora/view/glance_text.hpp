// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "kelmora/plc/value.hpp"

namespace kelmora::view {

// A value as a dashboard card shows it, for scanning at a glance: whole numbers as their digits, a real
// as its digits when it is whole and with three decimals otherwise ("12.500", "3", "nan", "-inf");
// everything else as the table writes it (True, 'Bracket A', [1, 2]).
std::string glance_value_text(const plc::Value& value);

}  // namespace kelmora::view
