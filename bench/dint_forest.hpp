// SPDX-License-Identifier: Apache-2.0
// What the tag browser benchmarks share: an all-DINT controller's tree as the tree builder makes it
// (each DINT's 32 bits a flag, not nodes) and the process's resident memory.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelmora/plc/tag_tree_json.hpp"

namespace kelmora::bench {

// "Station_<i>_Status_Word", DINT, for i below `count`.
inline std::shared_ptr<const std::vector<models::TagNode>> all_dint_forest(int count) {
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  for (int i = 0; i < count; ++i)
    tags[std::string("Station_").append(std::to_string(i)).append("_Status_Word")] = {{"data_type_name", "DINT"},
                                                                                     {"tag_type", "atomic"}};
  return std::make_shared<const std::vector<models::TagNode>>(
      plc::JsonTagTreeBuilder(tags, nlohmann::ordered_json::object()).build());
}

inline double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

}  // namespace kelmora::bench
