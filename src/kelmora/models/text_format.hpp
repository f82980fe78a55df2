// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <typeinfo>

namespace kelmora::models {

// One CSV field: as it is, or in double quotes with inner quotes doubled when it holds a comma, a
// quote or a line break.
std::string csv_field(std::string_view field);
void append_csv_field(std::string& out, std::string_view field);

// The readable name of a type ("kelmora::plc::ClientError"), as far as the compiler can tell it.
std::string type_name(const std::type_info& type);

}  // namespace kelmora::models
