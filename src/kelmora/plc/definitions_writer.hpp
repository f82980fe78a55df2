// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kelmora/plc/definitions.hpp"

namespace kelmora::plc {

// The structure type with this template id as its source knows it: name, attributes and members, each
// member's `value.structure` holding the template id of the member's type (not yet an index). Nothing
// when the source has no such type.
using DescribeStructure = std::function<std::optional<StructureDefinition>(std::uint16_t template_id)>;

// The one writer of typed definitions, for an upload and a controller image alike. On the way in, the
// `value.structure` of each tag holds the template id of its type; on the way out it is, as everywhere
// else, the index in `structures`, which describes each structure the tags reach once (asking
// `describe` once per type), in template-id order as an upload reads them. A tag of a type the
// controller would not describe (`unavailable`) gets the reason as its `type_class`. The walk through
// the members keeps its own stack, since a hostile controller may nest thousands of types.
// Throws ClientError for a template id `describe` does not know and for a type that contains itself.
Definitions write_definitions(std::vector<TagDefinition> tags, const DescribeStructure& describe);

}  // namespace kelmora::plc
