// SPDX-License-Identifier: Apache-2.0
#include "kelmora/monitoring/machine_state.hpp"
#include "kelmora/models/enum_text.hpp"

#include <array>

namespace kelmora::monitoring {
namespace {

constexpr std::array<std::string_view, 6> STATE_TEXTS = {"offline", "faulted", "running", "idle", "stopped", "unknown"};

}  // namespace

const std::vector<std::string>& StateRule::tags() const {
  static const std::vector<std::string> NONE;
  if (const auto* rule = std::get_if<CycleAgeRule>(&kind_)) return rule->tags;
  if (const auto* rule = std::get_if<OtherRule>(&kind_)) return rule->tags;
  return NONE;
}

std::string_view text(MachineState state) { return STATE_TEXTS[static_cast<std::size_t>(state)]; }

std::optional<MachineState> parse_machine_state(std::string_view value) {
  return models::parse_enum_text<MachineState>(STATE_TEXTS, value);
}

const plc::Value* good_value(const std::string& tag, const ValueMap* values, const QualityMap* quality) {
  if (quality == nullptr || values == nullptr) return nullptr;
  const auto q = quality->find(tag);
  if (q == quality->end() || q->second != plc::Quality::GOOD) return nullptr;
  const auto v = values->find(tag);
  return v == values->end() ? nullptr : &v->second;
}

std::optional<bool> MachineStateEngine::_good_bool(const std::optional<std::string>& tag, const ValueMap* values,
                                                   const QualityMap* quality) {
  if (!tag || tag->empty()) return std::nullopt;
  const plc::Value* value = good_value(*tag, values, quality);
  if (value == nullptr) return std::nullopt;
  if (value->is_bool()) return value->as_bool();
  if (value->is_int() || value->is_real()) return value->as_double() != 0.0;  // NaN != 0: true
  if (value->is_text()) return !value->as_text().empty();
  if (value->is_list()) return !value->as_list().empty();
  if (value->is_map()) return !value->as_map().empty();
  return false;  // a recorded but absent value
}

std::optional<bool> MachineStateEngine::_cycle_age_rule(const CycleAgeRule& rule, const ValueMap* values,
                                                        const QualityMap* quality) {
  if (!rule.threshold) return std::nullopt;
  const double limit = *rule.threshold;
  bool any_recorded = false;
  bool any_true = false;
  bool all_true = true;
  for (const std::string& tag : rule.tags) {
    const plc::Value* value = good_value(tag, values, quality);
    if (value == nullptr || value->is_bool() || !(value->is_int() || value->is_real())) continue;
    const bool within = value->as_double() <= limit;
    any_recorded = true;
    any_true = any_true || within;
    all_true = all_true && within;
  }
  if (!any_recorded) return std::nullopt;
  return rule.combine == Combine::ALL ? all_true : any_true;
}

std::optional<bool> MachineStateEngine::_rules_indicate_running(const StateRules* rules, const ValueMap* values,
                                                                const QualityMap* quality) {
  if (rules == nullptr) return std::nullopt;
  bool answered = false;
  for (const StateRule& rule : *rules) {
    const CycleAgeRule* cycle_age = rule.cycle_age();
    if (cycle_age == nullptr) continue;
    const auto answer = _cycle_age_rule(*cycle_age, values, quality);
    if (!answer) continue;
    if (*answer) return true;
    answered = true;
  }
  if (answered) return false;
  return std::nullopt;
}

MachineState MachineStateEngine::determine(const MachineStateInputs& in) const {
  if (!in.connected) return MachineState::OFFLINE;
  if (in.fault_active) return MachineState::FAULTED;
  if (const auto rules = _rules_indicate_running(in.state_rules, in.values, in.quality))
    return *rules ? MachineState::RUNNING : MachineState::STOPPED;

  const auto running = _good_bool(in.running_tag, in.values, in.quality);
  const auto ready = _good_bool(in.ready_tag, in.values, in.quality);
  if (in.conservative_evidence) {
    const auto stopped = _good_bool(in.stopped_tag, in.values, in.quality);
    int evident = 0;
    MachineState state = MachineState::UNKNOWN;
    if (running == true) { ++evident; state = MachineState::RUNNING; }
    if (ready == true) { ++evident; state = MachineState::IDLE; }
    if (stopped == true) { ++evident; state = MachineState::STOPPED; }
    return evident == 1 ? state : MachineState::UNKNOWN;
  }
  if (!running) return MachineState::UNKNOWN;
  if (*running) return MachineState::RUNNING;
  if (!ready) return MachineState::UNKNOWN;
  return *ready ? MachineState::IDLE : MachineState::STOPPED;
}

}  // namespace kelmora::monitoring
