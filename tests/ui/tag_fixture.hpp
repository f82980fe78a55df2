// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kelmora/models/tag_node.hpp"

namespace kelmora::ui::testing {

using models::NodeKind;
using models::NodeMetadata;
using models::TagNode;

inline TagNode leaf(const std::string& name, const std::string& path, const std::string& type) {
  TagNode node;
  node.name = name;
  node.full_path = path;
  node.data_type = type;
  node.scope = path.starts_with("Program:") ? "Program" : "Controller";
  node.external_access = "Read/Write";
  return node;
}

inline TagNode member(const TagNode& parent, const std::string& name, const std::string& type) {
  TagNode node = leaf(name, parent.full_path + "." + name, type);
  node.meta.shape = NodeMetadata::Shape::NODE;
  node.meta.has_parent = true;
  node.meta.parent_type = parent.data_type;
  return node;
}

// A DINT as the tree builder leaves it: 32 atomic bit children ".0" to ".31".
inline TagNode with_bits(TagNode dint) {
  for (int b = 0; b < 32; ++b) {
    const std::string suffix = std::string(".").append(std::to_string(b));
    TagNode bit = leaf(suffix, dint.full_path + suffix, "BOOL");
    bit.bit = b;
    bit.meta.shape = NodeMetadata::Shape::DINT_BIT;
    bit.meta.parent_type = "DINT";
    dint.add_child(std::move(bit));
  }
  return dint;
}

// Conveyor_Speed REAL; Motor_Count DINT; Counts DINT[3]; Conveyor (ConveyorType: Running BOOL,
// Speed REAL, Faults DINT, Jam BOOL with bit 3); Program:Main.Timer1 TIMER (PRE, ACC DINT, DN BOOL);
// Message STRING; Status_Word DWORD.
inline std::shared_ptr<const std::vector<TagNode>> sample_forest() {
  std::vector<TagNode> roots;
  roots.push_back(leaf("Conveyor_Speed", "Conveyor_Speed", "REAL"));
  roots.push_back(with_bits(leaf("Motor_Count", "Motor_Count", "DINT")));

  TagNode counts = leaf("Counts", "Counts", "DINT[3]");
  counts.kind = NodeKind::ARRAY;
  counts.tag_type = "array";
  counts.dimensions = {3};
  for (int i = 0; i < 3; ++i) {
    const std::string index = std::string("[").append(std::to_string(i)).append("]");
    TagNode element = leaf(index, "Counts" + index, "DINT");
    element.kind = NodeKind::ARRAY_ELEMENT;
    counts.add_child(with_bits(std::move(element)));
  }
  roots.push_back(std::move(counts));

  TagNode conveyor = leaf("Conveyor", "Conveyor", "ConveyorType");
  conveyor.kind = NodeKind::UDT;
  conveyor.tag_type = "struct";
  conveyor.add_child(member(conveyor, "Running", "BOOL"));
  conveyor.add_child(member(conveyor, "Speed", "REAL"));
  conveyor.add_child(with_bits(member(conveyor, "Faults", "DINT")));
  TagNode jam = member(conveyor, "Jam", "BOOL");
  jam.bit = 3;
  conveyor.add_child(std::move(jam));
  roots.push_back(std::move(conveyor));

  TagNode timer = leaf("Timer1", "Program:Main.Timer1", "TIMER");
  timer.kind = NodeKind::BUILTIN;
  timer.add_child(with_bits(member(timer, "PRE", "DINT")));
  timer.add_child(with_bits(member(timer, "ACC", "DINT")));
  timer.add_child(member(timer, "DN", "BOOL"));
  roots.push_back(std::move(timer));

  roots.push_back(leaf("Message", "Message", "STRING"));
  roots.push_back(leaf("Status_Word", "Status_Word", "DWORD"));
  return std::make_shared<const std::vector<TagNode>>(std::move(roots));
}

}  // namespace kelmora::ui::testing
