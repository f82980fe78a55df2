// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>

#include "kelmora/models/tag_node.hpp"

// Tree nodes shaped as the tree builder makes them, for tests that need one node at a time.
namespace kelmora::test {

inline models::TagNode atomic(const std::string& name, const std::string& path, const std::string& type) {
  models::TagNode node;
  node.name = name;
  node.full_path = path;
  node.data_type = type;
  node.kind = models::NodeKind::ATOMIC;
  node.scope = path.starts_with("Program:") ? "Program" : "Controller";
  return node;
}

// A top-level tag: the builder records a node with empty parent entries.
inline models::TagNode root_tag(const std::string& path, const std::string& type = "BOOL") {
  models::TagNode node = atomic(path, path, type);
  node.meta.shape = models::NodeMetadata::Shape::NODE;
  node.meta.raw_type = type;
  return node;
}

// A structure member below `parent_path`, whose structure has type `parent_type`.
inline models::TagNode member(const std::string& parent_path, const std::string& name,
                              const std::string& type = "BOOL", const std::string& parent_type = "DIAG_T") {
  models::TagNode node = atomic(name, parent_path + "." + name, type);
  node.meta.shape = models::NodeMetadata::Shape::NODE;
  node.meta.has_parent = true;
  node.meta.parent_type = parent_type;
  node.meta.raw_type = type;
  return node;
}

// A node that records no builder metadata at all (the name fallbacks must cope).
inline models::TagNode bare(const std::string& path, const std::string& type = "BOOL") {
  const auto dot = path.rfind('.');
  return atomic(dot == std::string::npos ? path : path.substr(dot + 1), path, type);
}

inline models::TagNode dint_bit(const std::string& dint_path, std::int64_t number) {
  const std::string suffix = std::string(".").append(std::to_string(number));
  models::TagNode node = atomic(suffix, dint_path + suffix, "BOOL");
  node.bit = number;
  node.meta.shape = models::NodeMetadata::Shape::DINT_BIT;
  node.meta.parent_type = "DINT";
  return node;
}

inline models::TagNode array_element(const std::string& array_path, const std::string& index,
                                     const std::string& type = "BOOL") {
  models::TagNode node = atomic("[" + index + "]", array_path + "[" + index + "]", type);
  node.kind = models::NodeKind::ARRAY_ELEMENT;
  node.meta.shape = models::NodeMetadata::Shape::NODE;
  return node;
}

}  // namespace kelmora::test
