// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmora/models/tag_node.hpp"

namespace kelmora::monitoring {

enum class StateSignalConcept : std::uint8_t { RUNNING, READY, IDLE, STOPPED, CYCLE_AGE };
enum class StateSignalConfidence : std::uint8_t { HIGH, MEDIUM, LOW };

std::string_view text(StateSignalConcept concept_value);  // "running", ..., "cycle_age"
std::string_view text(StateSignalConfidence confidence);  // "high", "medium", "low"
std::optional<StateSignalConcept> parse_state_signal_concept(std::string_view text);
std::optional<StateSignalConfidence> parse_state_signal_confidence(std::string_view text);

// One tag that may carry the whole machine's state, scored from its name, path and type alone.
struct StateSignalCandidate {
  std::string tag;
  std::string leaf_name;
  std::string data_type;
  StateSignalConcept concept_ = StateSignalConcept::RUNNING;
  int semantic_score = 0;
  int relevance_score = 0;
  std::vector<std::string> control_penalties;
  int score = 0;
  StateSignalConfidence confidence = StateSignalConfidence::LOW;
  bool accepted = false;
  std::vector<std::string> reasons;

  const std::string& full_path() const { return tag; }
  std::string_view status() const { return accepted ? "accepted" : "rejected"; }
  std::string reason() const;  // reasons joined with "; "
};

// The result of one discovery over a tag tree; the empty value is what a machine holds before its
// first snapshot.
struct MachineStateDiscovery {
  std::vector<StateSignalCandidate> candidates;  // tree-walk order
  std::optional<std::string> running_tag;
  std::optional<std::string> ready_tag;
  std::optional<StateSignalConcept> ready_concept;  // READY or IDLE
  std::optional<std::string> stopped_tag;
  std::vector<std::string> running_tags;
  std::vector<std::string> ready_tags;
  std::vector<std::string> stopped_tags;
  std::vector<std::string> reasons;  // running, ready/idle, stopped

  // The selected tags to poll: the groups, then the first tags, each once, empty ones dropped.
  std::vector<std::string> monitor_tags() const;
};

namespace detail {
struct MachineStateDiscoveryEngineHooks;
}

// Finds the maintained whole-machine running, ready/idle and stopped signals of a tag tree. Holds no
// data; create one per snapshot or share one.
class MachineStateDiscoveryEngine {
 public:
  static constexpr int minimum_score = 90;

  static constexpr std::array<std::string_view, 24> CONTROL_TOKENS = {
      "PB",     "ACK",     "CMD",     "HMI",     "REQ",     "SIM",       "MODE",       "TEST",
      "RESET",  "BUTTON",  "BYPASS",  "CONFIG",  "ENABLE",  "HELPER",    "SELECT",     "COMMAND",
      "ENABLED", "INHIBIT", "REQUEST", "SUPPRESS", "HANDSHAKE", "SIMULATION", "ACKNOWLEDGE", "CONFIGURATION"};
  static constexpr std::array<std::string_view, 12> TRANSIENT_TOKENS = {
      "ONS", "EDGE", "EDGES", "EVENT", "PULSE", "EVENTS", "PULSES", "STROBE", "ONESHOT", "STROBES", "TRIGGER", "TRIGGERS"};
  static constexpr std::array<std::string_view, 5> ORGANIZATIONAL_TOKENS = {"MODE", "STATE", "SIGNAL", "STATUS",
                                                                            "SIGNALS"};
  static constexpr std::array<std::string_view, 6> CONTROL_CONTAINER_TOKENS = {
      "COMMAND", "REQUEST", "COMMANDS", "REQUESTS", "CONTROL", "CONTROLS"};
  static constexpr std::array<std::string_view, 18> SUBSYSTEM_TOKENS = {
      "TT",    "FAN",   "RBT",   "AXIS",  "FILE",   "PUMP",   "RBTS",    "DRIVE",    "MOTOR",
      "ROBOT", "SERVO", "VALVE", "DEVICE", "ROBOTS", "DEVICES", "SPINDLE", "CONVEYOR", "TURNTABLE"};
  static constexpr std::array<std::string_view, 5> AGGREGATE_TOKENS = {"CELL", "PLANT", "MASTER", "SYSTEM", "MACHINE"};
  static constexpr std::array<std::string_view, 3> STATION_TOKENS = {"PROCESS", "STATION", "OPERATION"};

  struct SemanticMatch {
    StateSignalConcept concept_;
    int score;
    std::string reason;
  };
  struct Relevance {
    int score;
    std::string reason;
  };
  struct Selection {
    std::vector<const StateSignalCandidate*> selected;  // point into the list given to _select
    std::string reason;
  };

  MachineStateDiscovery discover(const std::vector<models::TagNode>& roots) const;
  std::optional<StateSignalCandidate> classify(const models::TagNode& node) const;

 private:
  friend struct detail::MachineStateDiscoveryEngineHooks;

  // Steps, each a pure function.
  static std::string _normalize(std::string_view text);
  static std::optional<SemanticMatch> _semantic_match(std::string_view text, std::string_view data_type);
  static Relevance _relevance_score(const models::TagNode& node, std::string_view leaf_text);
  static std::string _hard_parent_control(const std::vector<std::string>& parent_segments);
  static StateSignalConfidence _confidence(int score);
  static Selection _select(const std::vector<StateSignalCandidate>& candidates,
                           std::initializer_list<StateSignalConcept> concepts);
};

namespace detail {

// The engine's steps, for tests only.
struct MachineStateDiscoveryEngineHooks {
  static constexpr auto normalize = &MachineStateDiscoveryEngine::_normalize;
};

}  // namespace detail

}  // namespace kelmora::monitoring
