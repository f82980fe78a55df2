// SPDX-License-Identifier: Apache-2.0
// Reads a generated controller image the size of a large real controller (20,000 tags, 100 structure
// types nested three deep, arrays, TIMERs, STRINGs, program tags) and prints the time to parse and lay
// it out, to produce the upload-shaped definitions, and the rate of path resolution and value decoding
// that the simulator needs per read.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kelmora/image/controller_image.hpp"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string generate(std::vector<std::string>& paths) {
  json doc;
  doc["identity"] = {{"name", "Bench_Controller"}, {"revision", "33.11"}};
  json types = json::object();
  for (int level = 0; level < 3; ++level) {
    for (int i = 0; i < 34; ++i) {
      json members = json::array();
      // Ten BOOLs: two hidden host bytes.
      for (int b = 0; b < 10; ++b) members.push_back({{"name", "Flag" + std::to_string(b)}, {"type", "BOOL"}});
      members.push_back({{"name", "Bits"}, {"type", "BOOL"}, {"dims", {64}}});
      members.push_back({{"name", "Status"}, {"type", "DINT"}});
      members.push_back({{"name", "Value"}, {"type", "REAL"}});
      members.push_back({{"name", "History"}, {"type", "REAL"}, {"dims", {8}}});
      members.push_back({{"name", "Delay"}, {"type", "TIMER"}});
      if (level > 0)
        members.push_back({{"name", "Child"}, {"type", "UDT_L" + std::to_string(level - 1) + "_" + std::to_string(i)}});
      types["UDT_L" + std::to_string(level) + "_" + std::to_string(i)] = {{"members", members}};
    }
  }
  doc["data_types"] = types;
  json tags = json::array();
  for (int i = 0; i < 16000; ++i) {
    std::string name = "Tag_" + std::to_string(i);
    switch (i % 8) {
      case 0: tags.push_back({{"name", name}, {"type", "BOOL"}, {"value", i % 3 == 0}}); break;
      case 1: tags.push_back({{"name", name}, {"type", "DINT"}, {"value", i}}); paths.push_back(name + ".3"); break;
      case 2: tags.push_back({{"name", name}, {"type", "REAL"}, {"value", i * 0.5}}); break;
      case 3: tags.push_back({{"name", name}, {"type", "DINT"}, {"dims", {100}}, {"value", {1, 2, 3}}});
        paths.push_back(name + "[42]");
        break;
      case 4: tags.push_back({{"name", name}, {"type", "STRING"}, {"value", "Recipe " + std::to_string(i)}}); break;
      case 5:
        if (i % 3 == 0) {
          tags.push_back({{"name", name}, {"type", "TIMER"}, {"value", {{"PRE", 5000}}}});
          paths.push_back(name + ".DN");
        } else if (i % 3 == 1) {
          tags.push_back({{"name", name}, {"type", "COUNTER"}, {"value", {{"PRE", 10}, {"CU", true}}}});
          paths.push_back(name + ".OV");
        } else {
          tags.push_back({{"name", name}, {"type", "BOOL"}, {"dims", {128}}, {"value", {true, false, true}}});
          paths.push_back(name + "[37]");
        }
        break;
      default:
        tags.push_back({{"name", name}, {"type", "UDT_L2_" + std::to_string(i % 34)}, {"value", {{"Value", 1.5}}}});
        paths.push_back(name + ".Child.Child.Value");
        paths.push_back(name + ".Flag3");
    }
  }
  doc["controller_tags"] = tags;
  json programs = json::object();
  for (int p = 0; p < 20; ++p) {
    json list = json::array();
    for (int i = 0; i < 200; ++i) list.push_back({{"name", "Local_" + std::to_string(i)}, {"type", i % 2 ? "DINT" : "BOOL"}});
    programs["Program_" + std::to_string(p)] = list;
    paths.push_back("Program:Program_" + std::to_string(p) + ".Local_7");
  }
  doc["programs"] = programs;
  return doc.dump();
}

}  // namespace

int main() {
  std::vector<std::string> paths;
  const std::string text = generate(paths);

  auto start = Clock::now();
  auto image = kelmora::image::ControllerImage::parse(text, "bench");
  const double load_s = seconds_since(start);

  start = Clock::now();
  auto defs = image.to_definitions();
  const double defs_s = seconds_since(start);

  constexpr int rounds = 20;
  std::size_t resolved = 0, checksum = 0;
  start = Clock::now();
  for (int r = 0; r < rounds; ++r)
    for (const std::string& path : paths) {
      auto where = image.resolve(path);
      checksum += where.offset;
      ++resolved;
    }
  const double resolve_s = seconds_since(start);

  std::size_t decoded = 0;
  start = Clock::now();
  for (const auto& tag : image.tags()) {
    if (!tag.dims.empty()) continue;
    auto value = kelmora::image::decode_value(*tag.type, tag.initial);
    checksum += value.is_absent() ? 0 : 1;
    ++decoded;
  }
  const double decode_s = seconds_since(start);

  std::printf("image: %zu tags, %zu structure types, %.1f MB of JSON\n", image.tags().size(), defs.data_types.size(),
              static_cast<double>(text.size()) / 1e6);
  std::printf("parse and lay out: %.1f ms\n", load_s * 1e3);
  std::printf("to_definitions:    %.1f ms\n", defs_s * 1e3);
  std::printf("resolve:           %.0f paths/s (%zu paths)\n", static_cast<double>(resolved) / resolve_s, resolved);
  std::printf("decode_value:      %.0f values/s (%zu scalar tags)\n", static_cast<double>(decoded) / decode_s, decoded);
  std::printf("checksum %zu\n", checksum);
  return 0;
}
