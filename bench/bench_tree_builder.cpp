// SPDX-License-Identifier: Apache-2.0
// Builds the tag forest of a generated controller the size of a large real one and prints the node
// count, nodes built per second (one core) and resident bytes per node.
// Targets: at least 2,000,000 nodes per second and at most 300 bytes per node.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kelmora/plc/tag_tree_json.hpp"

namespace {

using Json = nlohmann::ordered_json;
using kelmora::models::TagNode;

Json atomic(const char* type, int offset, int bit = -1, int count = 0) {
  Json member = {{"data_type_name", type}, {"data_type", type}, {"tag_type", "atomic"},
                 {"external_access", "Read/Write"}, {"dimensions", Json::array({count, 0, 0})},
                 {"offset", offset}};
  if (bit >= 0) member["bit"] = bit;
  return member;
}

Json structure(const std::string& type, int offset, int count = 0) {
  return {{"data_type_name", type}, {"data_type", {{"name", type}}}, {"tag_type", "struct"},
          {"external_access", "Read/Write"}, {"dimensions", Json::array({count, 0, 0})}, {"offset", offset}};
}

struct Controller {
  Json tags = Json::object();
  Json data_types = Json::object();
};

// 300 structure types in four levels (level k nests level k-1 types), with hidden host bytes,
// BOOL bits, TIMER and COUNTER members and small arrays; about 20,000 tags of every common kind.
Controller generate() {
  Controller c;
  constexpr int LEVELS = 4;
  constexpr int PER_LEVEL = 75;
  const auto type_name = [](int level, int i) { return "UDT_L" + std::to_string(level) + "_" + std::to_string(i); };

  c.data_types["TIMER"] = {{"name", "TIMER"},
                           {"internal_tags",
                            {{"PRE", atomic("DINT", 4)}, {"ACC", atomic("DINT", 8)}, {"EN", atomic("BOOL", 3, 7)},
                             {"TT", atomic("BOOL", 3, 6)}, {"DN", atomic("BOOL", 3, 5)}}}};
  for (int level = 0; level < LEVELS; ++level) {
    for (int i = 0; i < PER_LEVEL; ++i) {
      Json members = Json::object();
      int offset = 0;
      members["ZZZZZZZZZZ" + type_name(level, i) + "0"] = atomic("SINT", offset);
      for (int b = 0; b < 4; ++b) members["Flag" + std::to_string(b)] = atomic("BOOL", 0, b);
      offset += 4;
      members["Status"] = atomic("DINT", offset += 4);
      members["Value"] = atomic("REAL", offset += 4);
      if (level == 0) {
        members["Delay"] = structure("TIMER", offset += 12);
        members["Parts"] = structure("COUNTER", offset += 12);
        members["History"] = atomic("REAL", offset += 40, -1, 10);
      } else {
        for (int s = 0; s < 3; ++s) members["Sub" + std::to_string(s)] = structure(type_name(level - 1, (i + s) % PER_LEVEL), offset += 64);
      }
      c.data_types[type_name(level, i)] = {{"name", type_name(level, i)}, {"internal_tags", members}};
    }
  }

  int n = 0;
  const auto tag_name = [&n](const char* prefix) {
    const std::string base = std::string(prefix) + std::to_string(n);
    return (n++ % 4 == 0) ? "Program:Station" + std::to_string(n % 20) + "." + base : base;
  };
  for (int i = 0; i < 2000; ++i) c.tags[tag_name("Counts")] = atomic("DINT", 0, -1, 100);
  for (int i = 0; i < 1200; ++i) c.tags[tag_name("Unit")] = structure(type_name(i % LEVELS, i % PER_LEVEL), 0);
  for (int i = 0; i < 6000; ++i) c.tags[tag_name("Bit")] = atomic("BOOL", 0);
  for (int i = 0; i < 6000; ++i) c.tags[tag_name("Level")] = atomic("REAL", 0);
  for (int i = 0; i < 2800; ++i) c.tags[tag_name("Label")] = atomic("STRING", 0);
  for (int i = 0; i < 2000; ++i) c.tags[tag_name("Word")] = atomic("DINT", 0);
  return c;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t count_nodes(const std::vector<TagNode>& forest) {
  std::size_t count = 0;
  kelmora::models::walk_forest(forest, [&count](const TagNode&) { ++count; });
  return count;
}

}  // namespace

int main() {
  const Controller controller = generate();
  const kelmora::plc::JsonTagTreeBuilder builder(controller.tags, controller.data_types);

  // Warm the interned texts once so that every timed run does the same work.
  std::size_t nodes = count_nodes(builder.build());
  malloc_trim(0);

  double best = 1e30;
  constexpr int RUNS = 3;
  for (int run = 0; run < RUNS; ++run) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<TagNode> forest = builder.build();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
    nodes = count_nodes(forest);
  }
  malloc_trim(0);

  const std::size_t rss_before = resident_bytes();
  const std::size_t heap_before = mallinfo2().uordblks;
  std::vector<TagNode> forest = builder.build();
  const std::size_t rss_after = resident_bytes();
  const std::size_t heap_after = mallinfo2().uordblks;
  const double per_node_rss = static_cast<double>(rss_after - rss_before) / static_cast<double>(nodes);
  const double per_node_heap = static_cast<double>(heap_after - heap_before) / static_cast<double>(nodes);

  // Searching is what the tag browser does with every keystroke; time one pass over the whole forest.
  const auto search_start = std::chrono::steady_clock::now();
  std::size_t found = 0;
  for (const TagNode& root : forest) found += root.search("motor").size();
  const std::chrono::duration<double> search_time = std::chrono::steady_clock::now() - search_start;

  std::printf("tags: %zu, data types: %zu\n", controller.tags.size(), controller.data_types.size());
  std::printf("nodes: %zu (sizeof(TagNode) = %zu)\n", count_nodes(forest), sizeof(TagNode));
  std::printf("build: %.3f s best of %d, %.0f nodes per second (target >= 2000000)\n", best, RUNS,
              static_cast<double>(nodes) / best);
  std::printf("resident bytes per node: %.1f (heap in use per node: %.1f) (target <= 300)\n", per_node_rss,
              per_node_heap);
  std::printf("search of every node: %.3f s (%zu found)\n", search_time.count(), found);
  return 0;
}
