// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "kelmora/models/tag_node.hpp"

namespace kelmora::testing {

// A monitorable top-level node with the given full path; its name is the last path piece, as the tree
// builder names members. State discovery reads only name, path and type.
inline models::TagNode leaf(const std::string& path, const std::string& type = "BOOL") {
  models::TagNode node;
  const auto cut = path.find_last_of(".:");
  node.name = cut == std::string::npos ? path : path.substr(cut + 1);
  node.full_path = path;
  node.data_type = type;
  node.kind = models::NodeKind::ATOMIC;
  return node;
}

inline std::vector<models::TagNode> forest(const std::vector<std::string>& bool_paths) {
  std::vector<models::TagNode> roots;
  for (const std::string& path : bool_paths) roots.push_back(leaf(path));
  return roots;
}

}  // namespace kelmora::testing
