// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>

namespace kelmora::text {

// A count as status texts show it, "," between groups of three digits: 12345678 -> "12,345,678".
std::string format_count(std::int64_t count);

}  // namespace kelmora::text
