// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "kelmora/plc/definitions.hpp"

namespace kelmora::plc {

// The definitions in the JSON shape files and the command line show:
//   tag:    {"data_type_name", "data_type" (a type name, or the structure's description),
//            "tag_type", "external_access", "dimensions": [d0, d1, d2]}
//   member: {"data_type_name", "data_type", "tag_type", "offset", "bit" (BOOL members), "dimensions": [n, 0, 0]}
//   structure description: {"name", "internal_tags": {member: definition, ...}, "template_id",
//            "structure_handle", "structure_size", "unavailable" (a refused type: the reason)}
//   A tag of a refused type carries the reason as its "type_class".
// A structure's description is written out wherever it is used, so the JSON grows with the paths
// through the types: over `max_entries` member definitions `to_json` throws DefinitionsTooLarge,
// before it writes any.
class DefinitionsTooLarge : public std::runtime_error {
 public:
  explicit DefinitionsTooLarge(const std::string& message) : std::runtime_error(message) {}
};
struct JsonDefinitions {
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  nlohmann::ordered_json data_types = nlohmann::ordered_json::object();
};
JsonDefinitions to_json(const Definitions& definitions, std::size_t max_entries = 1'000'000);

// Reads maps of the JSON shape (also the looser shapes the tree builder accepts: "dim", "type_class",
// member lists inside a tag's or member's own definition, types named in a "data_type_name" with
// "[n]"). Non-map definitions count as empty. Never throws on content.
Definitions from_json(const nlohmann::ordered_json& tags, const nlohmann::ordered_json& data_types);

}  // namespace kelmora::plc
