// SPDX-License-Identifier: Apache-2.0
// Runs machine-state discovery over a generated tag forest the size of a large controller and prints
// the node and candidate counts and nodes scanned per second (one core). Discovery runs on the
// user-interface thread when a snapshot arrives, so the whole pass should stay well under a frame
// budget of a few tenths of a second.
// Target: at least 4,000,000 nodes per second, i.e. a 1,000,000-node forest in under 0.25 s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kelmora/monitoring/state_discovery.hpp"

namespace {

using kelmora::models::NodeKind;
using kelmora::models::TagNode;

TagNode node(const std::string& parent, const std::string& name, const char* type, NodeKind kind = NodeKind::ATOMIC) {
  TagNode n;
  n.name = name;
  n.full_path = parent.empty() ? name : parent + "." + name;
  n.data_type = type;
  n.kind = kind;
  return n;
}

// Unit structures with device, control and plain data members, motors with arrays, 40 stations
// with their own state bits and two machine-level running signals: about one node in twenty is a
// state candidate, nearly all of them device-level, as in real programs.
std::vector<TagNode> generate(int units) {
  std::vector<TagNode> roots;
  static const char* MEMBERS[] = {"CycleTime", "RunPB", "Fault", "Alarm", "Count", "Speed", "Setpoint", "Position",
                                   "Temp"};
  for (int s = 0; s < units; ++s) {
    const std::string base =
        (s % 4 == 0 ? "Program:Line" + std::to_string(s % 7) + "." : std::string()) + "Unit" + std::to_string(s);
    TagNode unit = node("", base, "UNIT_T", NodeKind::UDT);
    for (const char* m : MEMBERS) unit.add_child(node(base, m, m[0] == 'C' || m[0] == 'S' ? "DINT" : "BOOL"));
    for (int d = 0; d < 8; ++d) {
      TagNode motor = node(base, "Motor" + std::to_string(d), "MOTOR_T", NodeKind::UDT);
      for (const char* m : {"Run", "Running", "Faulted", "Speed", "Current", "Hours", "Starts", "Trip"})
        motor.add_child(node(motor.full_path, m, m[0] == 'R' || m[0] == 'F' || m[0] == 'T' ? "BOOL" : "REAL"));
      TagNode history = node(motor.full_path, "History", "REAL", NodeKind::ARRAY);
      for (int i = 0; i < 30; ++i) {
        const std::string index = std::string("[").append(std::to_string(i)).append("]");
        TagNode element = node(motor.full_path, index, "REAL", NodeKind::ARRAY_ELEMENT);
        element.full_path = motor.full_path + ".History" + index;
        history.add_child(std::move(element));
      }
      motor.add_child(std::move(history));
      unit.add_child(std::move(motor));
    }
    roots.push_back(std::move(unit));
  }
  for (int s = 0; s < 40; ++s) {
    TagNode station = node("", "Station" + std::to_string(s), "STATION_T", NodeKind::UDT);
    for (const char* m : {"Running", "Ready", "Idle", "Stopped"}) station.add_child(node(station.full_path, m, "BOOL"));
    roots.push_back(std::move(station));
  }
  roots.push_back(node("Cell", "Running", "BOOL"));
  roots.push_back(node("Line1", "Running", "BOOL"));
  return roots;
}

}  // namespace

int main() {
  const std::vector<TagNode> forest = generate(3000);
  std::size_t nodes = 0;
  kelmora::models::walk_forest(forest, [&nodes](const TagNode&) { ++nodes; });

  const kelmora::monitoring::MachineStateDiscoveryEngine engine;
  kelmora::monitoring::MachineStateDiscovery result = engine.discover(forest);  // warm-up
  double best = 1e30;
  constexpr int RUNS = 5;
  for (int run = 0; run < RUNS; ++run) {
    const auto start = std::chrono::steady_clock::now();
    result = engine.discover(forest);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  std::printf("nodes: %zu, candidates: %zu\n", nodes, result.candidates.size());
  std::printf("discover: %.3f s best of %d, %.0f nodes per second (target >= 4000000)\n", best, RUNS,
              static_cast<double>(nodes) / best);
  return 0;
}
