// SPDX-License-Identifier: Apache-2.0
// Template attributes and definitions: the first two bytes give the member count the attributes
// would announce, the third what the rest is: an attribute list reply, a wall clock reply or a
// definition.
#include <cstddef>
#include <cstdint>

#include "eip/cip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto members = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const eip::ByteView body(data + 3, size - 3);
  try {
    if ((data[2] & 1) != 0) {
      const eip::TemplateAttributes a = eip::decode_template_attributes(body);
      (void)eip::template_definition_bytes(a.definition_words);
    } else if ((data[2] & 2) != 0) {
      // The same attribute-list shape answers the wall clock.
      (void)eip::decode_wall_clock(body);
    } else {
      const eip::TemplateDefinition d = eip::decode_template_definition(body, members);
      for (const eip::TemplateMember& m : d.members) (void)m.type.template_id();
    }
  } catch (const eip::Error&) {
  }
  return 0;
}
