// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelmora/monitoring/state_rules.hpp"
#include "kelmora/plc/tag_update.hpp"
#include "kelmora/plc/value.hpp"

namespace kelmora::monitoring {

enum class MachineState : std::uint8_t { OFFLINE, FAULTED, RUNNING, IDLE, STOPPED, UNKNOWN };

std::string_view text(MachineState state);  // "offline", "faulted", ...
std::optional<MachineState> parse_machine_state(std::string_view text);

// Latest polled value and read quality per full tag path, as a machine window holds them.
using ValueMap = std::unordered_map<std::string, plc::Value>;
using QualityMap = std::unordered_map<std::string, plc::Quality>;

// Everything the engine decides from. The pointed-to list and maps belong to the caller and are only
// read during the call; a null pointer is an absent list or mapping and counts as empty.
struct MachineStateInputs {
  bool connected = false;
  bool monitoring = false;  // carried for the caller; the decision does not consult it
  bool fault_active = false;
  std::optional<std::string> running_tag = std::nullopt;
  std::optional<std::string> ready_tag = std::nullopt;
  std::optional<std::string> stopped_tag = std::nullopt;  // read only in conservative mode
  bool conservative_evidence = false;
  const StateRules* state_rules = nullptr;
  const ValueMap* values = nullptr;
  const QualityMap* quality = nullptr;
};

// Decides one machine's state from data already held. Stateless; never throws on malformed rules or
// values: whatever cannot be read gives no answer.
namespace detail {
struct MachineStateEngineHooks;
}

class MachineStateEngine {
 public:
  MachineState determine(const MachineStateInputs& inputs) const;

 private:
  friend struct detail::MachineStateEngineHooks;

  static std::optional<bool> _good_bool(const std::optional<std::string>& tag, const ValueMap* values,
                                        const QualityMap* quality);
  static std::optional<bool> _cycle_age_rule(const CycleAgeRule& rule, const ValueMap* values,
                                             const QualityMap* quality);
  static std::optional<bool> _rules_indicate_running(const StateRules* rules, const ValueMap* values,
                                                     const QualityMap* quality);
};

namespace detail {

// The engine's internal steps, for tests only.
struct MachineStateEngineHooks {
  static std::optional<bool> rules_indicate_running(const StateRules* rules, const ValueMap* values,
                                                    const QualityMap* quality) {
    return MachineStateEngine::_rules_indicate_running(rules, values, quality);
  }
};

}  // namespace detail

// The value of `tag` when its quality is GOOD and a value is recorded; null otherwise.
const plc::Value* good_value(const std::string& tag, const ValueMap* values, const QualityMap* quality);

}  // namespace kelmora::monitoring
