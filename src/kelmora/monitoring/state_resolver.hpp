// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelmora/monitoring/machine_state.hpp"
#include "kelmora/monitoring/state_discovery.hpp"

namespace kelmora::monitoring {

enum class StateConfigurationSource : std::uint8_t { EXPLICIT_PROFILE, AUTOMATIC_DISCOVERY, NONE };
enum class StateAvailability : std::uint8_t { DETERMINED, NO_SUITABLE_SIGNAL, LIVE_DATA_UNAVAILABLE };

std::string_view text(StateConfigurationSource source);  // "explicit_profile", ...
std::string_view text(StateAvailability availability);   // "determined", ...
std::optional<StateConfigurationSource> parse_state_configuration_source(std::string_view text);
std::optional<StateAvailability> parse_state_availability(std::string_view text);

// A machine's state, where its configuration came from, whether it could be determined, on which
// tags it rests and why.
struct MachineStateAssessment {
  MachineState state = MachineState::UNKNOWN;
  StateConfigurationSource configuration_source = StateConfigurationSource::NONE;
  StateAvailability availability = StateAvailability::NO_SUITABLE_SIGNAL;
  std::vector<std::string> source_tags;
  std::vector<std::string> reasons;
};

// One selected evidence group of a discovery: "RUNNING", "READY"/"IDLE"/"READY/IDLE" or "STOPPED".
struct EvidenceGroup {
  std::string label;
  std::vector<std::string> tags;  // two or more: an equivalent group; one: a single signal
};
using EvidenceGroups = std::array<EvidenceGroup, 3>;

// True when `value` is exactly the boolean true (an integer 1 is not).
bool is_true(const plc::Value& value);

// Chooses the profile's explicit state configuration or, without one, the discovered signals, runs
// the state engine on it and explains the answer. Keeps nothing between calls.
class AutomaticMachineStateResolver {
 public:
  // Everything `determine` needs, given by name: resolver.determine({.discovery = d, .connected = ...}).
  // The referenced discovery, maps and rule list belong to the caller and are only read. The first six
  // have no default, so leaving one out of a call is a compile error under -Werror.
  struct Arguments {
    const MachineStateDiscovery& discovery;
    bool connected;
    bool monitoring;
    bool fault_active;
    const ValueMap& values;
    const QualityMap& quality;
    std::optional<std::string> running_tag = std::nullopt;
    std::optional<std::string> ready_tag = std::nullopt;
    const StateRules* state_rules = nullptr;  // absent when null
  };

  explicit AutomaticMachineStateResolver(MachineStateEngine engine = {}) : engine_(engine) {}

  MachineStateAssessment determine(const Arguments& args) const;

  // The running, ready/idle and stopped evidence groups of a discovery, in that order.
  static EvidenceGroups evidence_groups(const MachineStateDiscovery& discovery);

 private:
  // The first problem of an equivalent group (two or more tags): its availability and reason.
  static std::optional<std::pair<StateAvailability, std::string>> _equivalent_group_problem(
      const EvidenceGroups& groups, const ValueMap& values, const QualityMap& quality);
  // Groups whose every tag is GOOD and exactly true, as "LABEL (tag, tag)".
  static std::vector<std::string> _active_automatic_states(const EvidenceGroups& groups, const ValueMap& values,
                                                           const QualityMap& quality);
  // Explicit configuration's tags: running, ready, then every rule's "tags", each once.
  static std::vector<std::string> _source_tags(const std::optional<std::string>& running_tag,
                                               const std::optional<std::string>& ready_tag,
                                               const StateRules* state_rules);

  MachineStateEngine engine_;
};

}  // namespace kelmora::monitoring
