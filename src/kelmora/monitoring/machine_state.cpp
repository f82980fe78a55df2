// SPDX-License-Identifier: Apache-2.0
#include "kelmora/monitoring/machine_state.hpp"
#include "text/ascii_case.hpp"
#include "kelmora/models/enum_text.hpp"

#include <array>

namespace kelmora::monitoring {
namespace {

constexpr std::array<std::string_view, 6> kStateTexts = {"offline", "faulted", "running", "idle", "stopped", "unknown"};

// The rule's "combine" as text, the way a user's value would be written back.
std::string combine_text(const StateRule& rule) {
  const auto it = rule.find("combine");
  if (it == rule.end()) return "any";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

std::string_view text(MachineState state) { return kStateTexts[static_cast<std::size_t>(state)]; }

std::optional<MachineState> parse_machine_state(std::string_view value) {
  return models::parse_enum_text<MachineState>(kStateTexts, value);
}

const plc::Value* good_value(const std::string& tag, const ValueMap* values, const QualityMap* quality) {
  if (quality == nullptr || values == nullptr) return nullptr;
  const auto q = quality->find(tag);
  if (q == quality->end() || q->second != "GOOD") return nullptr;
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

std::optional<bool> MachineStateEngine::_cycle_age_rule(const StateRule& rule, const ValueMap* values,
                                                        const QualityMap* quality) {
  if (!rule.is_object()) return std::nullopt;
  const auto tags = rule.find("tags");
  const auto threshold = rule.find("threshold");
  if (tags == rule.end() || !tags->is_array() || tags->empty()) return std::nullopt;
  if (threshold == rule.end() || !threshold->is_number()) return std::nullopt;
  const double limit = threshold->get<double>();
  const bool all = text::lower(combine_text(rule)) == "all";

  bool any_recorded = false;
  bool any_true = false;
  bool all_true = true;
  for (const auto& entry : *tags) {
    if (!entry.is_string()) continue;
    const auto& tag = entry.get_ref<const std::string&>();
    if (tag.empty()) continue;
    const plc::Value* value = good_value(tag, values, quality);
    if (value == nullptr || value->is_bool() || !(value->is_int() || value->is_real())) continue;
    const bool within = value->as_double() <= limit;
    any_recorded = true;
    any_true = any_true || within;
    all_true = all_true && within;
  }
  if (!any_recorded) return std::nullopt;
  return all ? all_true : any_true;
}

std::optional<bool> MachineStateEngine::_rules_indicate_running(const StateRules* rules, const ValueMap* values,
                                                                const QualityMap* quality) {
  if (rules == nullptr) return std::nullopt;
  bool answered = false;
  for (const StateRule& rule : *rules) {
    if (!rule.is_object()) continue;
    const auto type = rule.find("type");
    if (type == rule.end() || !type->is_string() || type->get_ref<const std::string&>() != "cycle_age") continue;
    const auto answer = _cycle_age_rule(rule, values, quality);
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
