// SPDX-License-Identifier: Apache-2.0
#include "kelmora/plc/definitions_writer.hpp"

#include <map>
#include <set>

#include "eip/cip.hpp"
#include "kelmora/plc/client.hpp"

namespace kelmora::plc {
namespace {

class Reach {
 public:
  explicit Reach(const DescribeStructure& describe) : describe_(describe) {}

  // Every structure below `id`, depth first.
  void from(std::uint16_t id) {
    if (found_.count(id) != 0) return;
    struct Frame {
      const StructureDefinition* s;
      std::size_t next_member;
    };
    std::vector<Frame> stack;
    std::set<std::uint16_t> open;
    const auto enter = [&](std::uint16_t template_id) {
      std::optional<StructureDefinition> described = describe_(template_id);
      if (!described) throw ClientError("The structure type " + eip::hex(template_id, 4) + " was not uploaded.");
      open.insert(template_id);
      const auto at = found_.emplace(template_id, std::move(*described)).first;
      stack.push_back({&at->second, 0});
    };
    enter(id);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next_member == top.s->members.size()) {
        open.erase(top.s->template_id);
        stack.pop_back();
        continue;
      }
      const std::optional<std::uint32_t> member = top.s->members[top.next_member++].value.structure;
      if (!member) continue;
      const auto member_id = static_cast<std::uint16_t>(*member);
      if (open.count(member_id) != 0)
        throw ClientError("The structure type " + found_.at(member_id).name + " contains itself, which no controller type can.");
      if (found_.count(member_id) == 0) enter(member_id);
    }
  }

  // The reached structures in template-id order, with template ids turned into indices.
  std::vector<StructureDefinition> take(std::vector<TagDefinition>& tags) {
    std::map<std::uint16_t, std::uint32_t> index;
    std::uint32_t next = 0;
    for (const auto& [id, s] : found_) index.emplace(id, next++);
    std::vector<StructureDefinition> out;
    out.reserve(found_.size());
    for (auto& [id, s] : found_) {
      for (MemberDefinition& m : s.members)
        if (m.value.structure) m.value.structure = index.at(static_cast<std::uint16_t>(*m.value.structure));
      out.push_back(std::move(s));
    }
    for (TagDefinition& tag : tags) {
      if (!tag.value.structure) continue;
      const std::uint32_t i = index.at(static_cast<std::uint16_t>(*tag.value.structure));
      tag.value.structure = i;
      // A type the controller would not describe: kept without members, the reason in the metadata.
      if (!out[i].unavailable.empty()) tag.value.type_class = out[i].unavailable;
    }
    found_.clear();
    return out;
  }

 private:
  const DescribeStructure& describe_;
  std::map<std::uint16_t, StructureDefinition> found_;  // by template id
};

}  // namespace

Definitions write_definitions(std::vector<TagDefinition> tags, const DescribeStructure& describe) {
  Reach reach(describe);
  for (const TagDefinition& tag : tags)
    if (tag.value.structure) reach.from(static_cast<std::uint16_t>(*tag.value.structure));
  Definitions out;
  out.structures = reach.take(tags);
  out.tags = std::move(tags);
  return out;
}

}  // namespace kelmora::plc
