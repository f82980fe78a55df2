// SPDX-License-Identifier: Apache-2.0
#include "kelmora/plc/definitions.hpp"

namespace kelmora::plc {

std::optional<std::uint32_t> Definitions::find_structure(std::string_view name) const {
  for (std::size_t i = 0; i < structures.size(); ++i)
    if (structures[i].described && structures[i].name == name) return static_cast<std::uint32_t>(i);
  return std::nullopt;
}

models::ControllerTag controller_tag(const TagDefinition& tag) {
  models::ControllerTag out;
  out.name = tag.name;
  out.data_type = tag.value.type_name;
  out.scope = tag.name.starts_with("Program:") ? "Program" : "Controller";
  for (const std::int64_t d : tag.value.dimensions) {
    if (!out.dimensions.empty()) out.dimensions += " \u00d7 ";
    out.dimensions += std::to_string(d);
  }
  out.external_access = tag.value.external_access;
  return out;
}

}  // namespace kelmora::plc
