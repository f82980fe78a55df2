// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmora/models/tag_node.hpp"

namespace kelmora::plc {

// Nodes a tag tree may hold by default (the setting max_tree_nodes), DINT bits included: far above any
// real controller (20,000 tags and 300 types make about a million).
inline constexpr std::size_t DEFAULT_MAX_TREE_NODES = 10'000'000;

// Uploaded definitions in typed form. Each structure type is described once, in `structures`, and
// tags and members refer to it by index, so a program's memory grows with the number of types and
// never with the number of paths through them.
//
// What the tree builder reads of one tag or structure member.
struct ValueDefinition {
  std::string type_name;                   // "DINT", "MOTOR_T", "STRING"; may end in "[n]"
  std::optional<std::uint32_t> structure;  // index into Definitions::structures: where the members are
  std::vector<std::int64_t> dimensions;    // the used (non-zero) dimensions; empty for a scalar
  std::string tag_type;                    // "atomic" | "struct"; empty reads as "atomic"
  std::string external_access;             // "Read/Write", "Read Only", "None"; empty when unknown
  std::optional<std::int64_t> bit;         // a BOOL member's bit in its host
  std::optional<std::int64_t> offset;      // a member's byte offset
  std::string type_class;                  // printable type designation; empty from a real upload
};

struct MemberDefinition {
  std::string name;
  ValueDefinition value;
};

struct StructureDefinition {
  std::string name;                        // "MOTOR_T"; empty for a member list without a type name
  std::vector<MemberDefinition> members;   // declaration order, hidden hosts included
  std::uint16_t template_id = 0;
  std::uint16_t structure_handle = 0;
  std::uint32_t structure_size = 0;
  // Set when the controller refused to describe the type: the reason; it then has no members.
  std::string unavailable;
  bool described = true;                   // false: only known by name, not part of the type table
};

struct TagDefinition {
  std::string name;  // "Motor1", or "Program:Main.Step"
  ValueDefinition value;
};

struct Definitions {
  std::vector<TagDefinition> tags;               // upload order, names unique
  std::vector<StructureDefinition> structures;   // the data-type table: template-id order

  // The structure of that name in the table (exact name), or nothing.
  std::optional<std::uint32_t> find_structure(std::string_view name) const;
};

// The flat summary of one tag.
models::ControllerTag controller_tag(const TagDefinition& tag);

}  // namespace kelmora::plc
