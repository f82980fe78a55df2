// SPDX-License-Identifier: Apache-2.0
// Memory of tag trees at the default node limit, for the shapes that cost the most and the least per
// node: nested structure types (every node stored, with long paths) and DINTs (33 nodes each, of which
// only the DINT is stored; its bits count DINT_BITS_COST together). The limit counts what a node
// costs, so both must stay under 1 GB.
//
//   bench_node_memory
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kelmora/image/controller_image.hpp"
#include "kelmora/plc/tag_tree_builder.hpp"

namespace {

using Json = nlohmann::ordered_json;
using kelmora::plc::TagTreeBuilder;

// Peak resident memory (VmHWM) in bytes, after resetting it to the present.
std::size_t read_status(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::string(field).size())) * 1024;
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Row {
  const char* shape;
  std::size_t nodes = 0;  // of the finished tree, DINT bits included; 0 when the limit ended the build
  bool limited = false;
  double peak_mib = 0;
  double seconds = 0;
};

Row measure(const char* shape, const kelmora::image::ControllerImage& image) {
  const kelmora::plc::Definitions defs = image.typed_definitions();
  malloc_trim(0);
  const std::size_t before = read_status("VmRSS:");
  reset_peak();
  Row row{shape};
  const auto start = std::chrono::steady_clock::now();
  try {
    const auto forest = TagTreeBuilder(defs).build();
    for (const auto& root : forest)
      for (const auto& node : root.walk()) {
        (void)node;
        ++row.nodes;
      }
  } catch (const kelmora::plc::TreeLimitError&) {
    row.limited = true;
  }
  row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  row.peak_mib = static_cast<double>(read_status("VmHWM:") - before) / (1024.0 * 1024.0);
  return row;
}

// LEVELS types of WIDTH members each of the next, the last of DINTs: WIDTH^LEVELS paths.
kelmora::image::ControllerImage nested(int levels, int width, std::size_t name_length) {
  Json types = Json::object();
  for (int i = 0; i < levels; ++i) {
    const std::string member_type = i + 1 < levels ? std::string("L").append(std::to_string(i + 1)) : "DINT";
    Json members = Json::array();
    for (int m = 0; m < width; ++m) {
      std::string name = std::string("M").append(std::to_string(m));
      name.resize(std::max(name.size(), name_length), 'x');
      members.push_back({{"name", name}, {"type", member_type}});
    }
    types[std::string("L").append(std::to_string(i))] = {{"members", members}};
  }
  return kelmora::image::ControllerImage::from_json(
      {{"identity", {{"name", "Nested"}}}, {"data_types", types}, {"controller_tags", {{{"name", "Top"}, {"type", "L0"}}}}},
      "nested");
}

kelmora::image::ControllerImage dints(std::size_t count) {
  Json tags = Json::array();
  for (std::size_t i = 0; i < count; ++i) tags.push_back({{"name", std::string("Counter_").append(std::to_string(i))}, {"type", "DINT"}});
  return kelmora::image::ControllerImage::from_json({{"identity", {{"name", "Dints"}}}, {"controller_tags", tags}}, "dints");
}

}  // namespace

int main() {
  std::printf("default node limit: %zu, a stored node counts one per %zu bytes (sizeof(TagNode) = %zu), a DINT's "
              "bits %zu\n",
              TagTreeBuilder::DEFAULT_MAX_NODES, TagTreeBuilder::NODE_COST_BYTES, sizeof(kelmora::models::TagNode),
              TagTreeBuilder::DINT_BITS_COST);
  // A DINT of a short name costs its node and its bits' allowance.
  const std::size_t dint_cost = TagTreeBuilder::node_cost("Counter_0", "Counter_0") + TagTreeBuilder::DINT_BITS_COST;
  const std::size_t dints_at_limit = TagTreeBuilder::DEFAULT_MAX_NODES / dint_cost + 1;
  const Row rows[] = {
      // 2^24 paths through 24 types: far past the limit, which ends the build.
      measure("nested structures, 2 members of 2-char names per level", nested(24, 2, 2)),
      measure("nested structures, 2 members of 40-char names per level", nested(24, 2, 40)),
      // Nearly as many DINTs as the default limit lets in, and one more than it does.
      measure("DINTs (33 nodes each), just under the limit", dints(dints_at_limit - 10000)),
      measure("DINTs (33 nodes each), one past the limit", dints(dints_at_limit)),
  };
  std::printf("%-58s %12s %8s %10s %8s\n", "shape", "nodes", "limited", "peak MiB", "seconds");
  for (const Row& r : rows)
    std::printf("%-58s %12zu %8s %10.1f %8.2f\n", r.shape, r.nodes, r.limited ? "yes" : "no", r.peak_mib, r.seconds);
  std::printf("target: every peak under 1024 MiB\n");
  return 0;
}
