// SPDX-License-Identifier: Apache-2.0
// Runs fault discovery over the forests of two generated controllers of 20,000 tags each and prints
// nodes evaluated per second (one core) and the candidates found:
// - "named": names that mix real-looking faults, alarms, interlocks, timers, counters, control bits and
//   plain process values, so many nodes become candidates;
// - "large": the shape of the tree builder's benchmark (nested structures, DINT arrays with their bits,
//   about nine million nodes), where nearly every node is rejected early.
// Target: at least 1,000,000 nodes per second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kelmora/diagnostics/fault_discovery_engine.hpp"
#include "kelmora/plc/tag_tree_json.hpp"

namespace {

using Json = nlohmann::ordered_json;
using kelmora::models::TagNode;

Json atomic(const char* type, int count = 0) {
  return {{"data_type_name", type}, {"tag_type", "atomic"}, {"dimensions", Json::array({count, 0, 0})}};
}

Json structure(const std::string& type, int count = 0) {
  return {{"data_type_name", type},
          {"data_type", {{"name", type}}},
          {"tag_type", "struct"},
          {"dimensions", Json::array({count, 0, 0})}};
}

struct Controller {
  Json tags = Json::object();
  Json data_types = Json::object();
};

Controller generate_named() {
  Controller c;
  c.data_types["TIMER"] = {{"name", "TIMER"},
                           {"internal_tags",
                            {{"PRE", atomic("DINT")},
                             {"ACC", atomic("DINT")},
                             {"EN", atomic("BOOL")},
                             {"TT", atomic("BOOL")},
                             {"DN", atomic("BOOL")}}}};
  c.data_types["INTERLOCKS_T"] = {{"name", "INTERLOCKS_T"},
                                  {"internal_tags",
                                   {{"DoorClosed", atomic("BOOL")},
                                    {"GuardLocked", atomic("BOOL")},
                                    {"AirPressureOk", atomic("BOOL")},
                                    {"EStopHealthy", atomic("BOOL")}}}};
  c.data_types["FAULTS_T"] = {{"name", "FAULTS_T"},
                              {"internal_tags",
                               {{"Motor_Overload_Flt", atomic("BOOL")},
                                {"Drive_Fault", atomic("BOOL")},
                                {"Clamp_Timeout", atomic("BOOL")},
                                {"Part_Jammed", atomic("BOOL")},
                                {"No_Active_Fault", atomic("BOOL")},
                                {"Fault_Code", atomic("INT")},
                                {"FaultReset_PB", atomic("BOOL")},
                                {"Fault_History", atomic("DINT", 8)}}}};
  c.data_types["STATION_T"] = {{"name", "STATION_T"},
                               {"internal_tags",
                                {{"Running", atomic("BOOL")},
                                 {"Cycle_Count", atomic("DINT")},
                                 {"Speed", atomic("REAL")},
                                 {"Recipe", atomic("STRING")},
                                 {"Faults", structure("FAULTS_T")},
                                 {"Interlocks", structure("INTERLOCKS_T")},
                                 {"Dwell", structure("TIMER")},
                                 {"Setpoints", atomic("REAL", 20)},
                                 {"Status_Word", atomic("DINT")},
                                 {"Alarm_Horn", atomic("BOOL")}}}};

  const char* const leaf_names[] = {
      "Run_Cmd",    "Motor_Speed",  "Temp",      "Level",       "Pressure_Alarm",
      "Valve_Open", "Conveyor_Jam", "Pump_Trip", "Heater_Fail", "Start_Permissive",
      "Count",      "Batch_Id",     "Enable",    "Ready",       "Position",
      "HMI_Ack"};
  int n = 0;
  const auto tag_name = [&n](const std::string& base) {
    const std::string name = base + "_" + std::to_string(n);
    return (n++ % 4 == 0) ? "Program:Line" + std::to_string(n % 12) + "." + name : name;
  };
  for (int i = 0; i < 400; ++i) c.tags[tag_name("Station")] = structure("STATION_T");
  for (int i = 0; i < 200; ++i) c.tags[tag_name("Step_Tmr")] = structure("TIMER");
  for (int i = 0; i < 400; ++i) c.tags[tag_name("Alarm_Words")] = atomic("DINT");
  for (int i = 0; i < 19000; ++i) {
    const char* leaf = leaf_names[i % 16];
    const char* type = (i % 5 == 0) ? "REAL" : (i % 7 == 0) ? "STRING" : (i % 11 == 0) ? "INT" : "BOOL";
    c.tags[tag_name(leaf)] = atomic(type);
  }
  return c;
}

Json member(const char* type, int bit = -1, int count = 0) {
  Json m = {{"data_type_name", type}, {"tag_type", "atomic"}, {"dimensions", Json::array({count, 0, 0})}};
  if (bit >= 0) m["bit"] = bit;
  return m;
}

// Nested structure types in four levels with hidden hosts, BOOL bits, TIMER and COUNTER members and small
// arrays, and 20,000 tags of every common kind (2,000 of them DINT[100]).
Controller generate_large() {
  Controller c;
  constexpr int LEVELS = 4;
  constexpr int PER_LEVEL = 75;
  const auto type_name = [](int level, int i) {
    return "UDT_L" + std::to_string(level) + "_" + std::to_string(i);
  };
  c.data_types["TIMER"] = {{"name", "TIMER"},
                           {"internal_tags",
                            {{"PRE", member("DINT")},
                             {"ACC", member("DINT")},
                             {"EN", member("BOOL", 31)},
                             {"TT", member("BOOL", 30)},
                             {"DN", member("BOOL", 29)}}}};
  for (int level = 0; level < LEVELS; ++level) {
    for (int i = 0; i < PER_LEVEL; ++i) {
      Json members = Json::object();
      members["ZZZZZZZZZZ" + type_name(level, i) + "0"] = member("SINT");
      for (int b = 0; b < 4; ++b) members["Flag" + std::to_string(b)] = member("BOOL", b);
      members["Status"] = member("DINT");
      members["Value"] = member("REAL");
      if (level == 0) {
        members["Delay"] = structure("TIMER");
        members["Parts"] = structure("COUNTER");
        members["History"] = member("REAL", -1, 10);
      } else {
        for (int s = 0; s < 3; ++s)
          members["Sub" + std::to_string(s)] = structure(type_name(level - 1, (i + s) % PER_LEVEL));
      }
      c.data_types[type_name(level, i)] = {{"name", type_name(level, i)}, {"internal_tags", members}};
    }
  }
  int n = 0;
  const auto tag_name = [&n](const char* prefix) {
    const std::string base = std::string(prefix) + std::to_string(n);
    return (n++ % 4 == 0) ? "Program:Station" + std::to_string(n % 20) + "." + base : base;
  };
  for (int i = 0; i < 2000; ++i) c.tags[tag_name("Counts")] = member("DINT", -1, 100);
  for (int i = 0; i < 1200; ++i) c.tags[tag_name("Unit")] = structure(type_name(i % LEVELS, i % PER_LEVEL));
  for (int i = 0; i < 6000; ++i) c.tags[tag_name("Bit")] = member("BOOL");
  for (int i = 0; i < 6000; ++i) c.tags[tag_name("Level")] = member("REAL");
  for (int i = 0; i < 2800; ++i) c.tags[tag_name("Label")] = member("STRING");
  for (int i = 0; i < 2000; ++i) c.tags[tag_name("Word")] = member("DINT");
  return c;
}

void measure(const char* label, const Controller& controller, int runs) {
  const std::vector<TagNode> forest =
      kelmora::plc::JsonTagTreeBuilder(controller.tags, controller.data_types).build();
  std::size_t nodes = 0;
  kelmora::models::walk_forest(forest, [&nodes](const TagNode&) { ++nodes; });

  const kelmora::diagnostics::FaultDiscoveryEngine engine;
  std::vector<kelmora::diagnostics::DiagnosticCandidate> found =
      engine.discover(forest);  // compiles the patterns
  double best = 1e30;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    found = engine.discover(forest);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }

  std::map<std::string, int> by_category;
  std::size_t eligible = 0;
  for (const auto& candidate : found) {
    ++by_category[std::string(kelmora::diagnostics::text(candidate.category))];
    if (candidate.auto_monitor_eligible()) ++eligible;
  }
  std::printf("%s: tags: %zu, nodes: %zu\n", label, controller.tags.size(), nodes);
  std::printf("  discover: %.4f s best of %d, %.0f nodes per second (target >= 1000000)\n", best, runs,
              static_cast<double>(nodes) / best);
  std::printf("  candidates: %zu (%zu eligible for automatic monitoring)", found.size(), eligible);
  for (const auto& [category, count] : by_category) std::printf(" %s %d;", category.c_str(), count);
  std::printf("\n");
}

}  // namespace

int main() {
  measure("named", generate_named(), 5);
  measure("large", generate_large(), 2);
  return 0;
}
