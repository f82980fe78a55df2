// SPDX-License-Identifier: Apache-2.0
#include "kelmora/monitoring/state_resolver.hpp"
#include "kelmora/models/tag_node.hpp"
#include "kelmora/models/enum_text.hpp"

#include <unordered_set>

namespace kelmora::monitoring {
namespace {

constexpr std::array<std::string_view, 3> SOURCE_TEXTS = {"explicit_profile", "automatic_discovery", "none"};
constexpr std::array<std::string_view, 3> AVAILABILITY_TEXTS = {"determined", "no_suitable_signal",
                                                                "live_data_unavailable"};

using models::join;

using models::upper;

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

std::vector<std::string> group_of(const std::vector<std::string>& tags, const std::optional<std::string>& first) {
  if (!tags.empty()) return tags;
  if (non_empty(first)) return {*first};
  return {};
}

}  // namespace

std::string_view text(StateConfigurationSource value) { return SOURCE_TEXTS[static_cast<std::size_t>(value)]; }
std::string_view text(StateAvailability value) { return AVAILABILITY_TEXTS[static_cast<std::size_t>(value)]; }

std::optional<StateConfigurationSource> parse_state_configuration_source(std::string_view value) {
  return models::parse_enum_text<StateConfigurationSource>(SOURCE_TEXTS, value);
}

std::optional<StateAvailability> parse_state_availability(std::string_view value) {
  return models::parse_enum_text<StateAvailability>(AVAILABILITY_TEXTS, value);
}

bool is_true(const plc::Value& value) { return value.is_bool() && value.as_bool(); }

EvidenceGroups AutomaticMachineStateResolver::evidence_groups(const MachineStateDiscovery& discovery) {
  const std::string ready_label =
      discovery.ready_concept ? upper(monitoring::text(*discovery.ready_concept)) : std::string("READY/IDLE");
  return {EvidenceGroup{"RUNNING", group_of(discovery.running_tags, discovery.running_tag)},
          EvidenceGroup{ready_label, group_of(discovery.ready_tags, discovery.ready_tag)},
          EvidenceGroup{"STOPPED", group_of(discovery.stopped_tags, discovery.stopped_tag)}};
}

std::optional<std::pair<StateAvailability, std::string>> AutomaticMachineStateResolver::_equivalent_group_problem(
    const EvidenceGroups& groups, const ValueMap& values, const QualityMap& quality) {
  for (const EvidenceGroup& group : groups) {
    if (group.tags.size() < 2) continue;
    std::vector<std::string> unavailable;
    std::size_t true_count = 0;
    for (const std::string& tag : group.tags) {
      const plc::Value* value = good_value(tag, &values, &quality);
      if (value == nullptr) unavailable.push_back(tag);
      else if (is_true(*value)) ++true_count;
    }
    if (!unavailable.empty())
      return std::pair{StateAvailability::LIVE_DATA_UNAVAILABLE,
                       "Equivalent " + group.label + " evidence requires GOOD data from every member; unavailable: " +
                           join(unavailable, ", ") + "."};
    if (true_count > 0 && true_count < group.tags.size()) {
      std::vector<std::string> members;
      for (const std::string& tag : group.tags) members.push_back(tag + "=" + plc::value_text(values.at(tag)));
      return std::pair{StateAvailability::NO_SUITABLE_SIGNAL,
                       "Contradictory equivalent " + group.label + " evidence: " + join(members, ", ") + "."};
    }
  }
  return std::nullopt;
}

std::vector<std::string> AutomaticMachineStateResolver::_active_automatic_states(const EvidenceGroups& groups,
                                                                                 const ValueMap& values,
                                                                                 const QualityMap& quality) {
  std::vector<std::string> active;
  for (const EvidenceGroup& group : groups) {
    if (group.tags.empty()) continue;
    bool all_true = true;
    for (const std::string& tag : group.tags) {
      const plc::Value* value = good_value(tag, &values, &quality);
      if (value == nullptr || !is_true(*value)) {
        all_true = false;
        break;
      }
    }
    if (all_true) active.push_back(group.label + " (" + join(group.tags, ", ") + ")");
  }
  return active;
}

std::vector<std::string> AutomaticMachineStateResolver::_source_tags(const std::optional<std::string>& running_tag,
                                                                     const std::optional<std::string>& ready_tag,
                                                                     const StateRules* state_rules) {
  std::vector<std::string> tags;
  std::unordered_set<std::string> seen;
  const auto add = [&](const std::string& tag) {
    if (!tag.empty() && seen.insert(tag).second) tags.push_back(tag);
  };
  if (running_tag) add(*running_tag);
  if (ready_tag) add(*ready_tag);
  if (state_rules != nullptr)
    for (const StateRule& rule : *state_rules)
      for (const std::string& tag : rule.tags()) add(tag);
  return tags;
}

MachineStateAssessment AutomaticMachineStateResolver::determine(const Arguments& args) const {
  const bool has_rules = args.state_rules != nullptr && !args.state_rules->empty();
  const bool explicit_config = non_empty(args.running_tag) || non_empty(args.ready_tag) || has_rules;
  const StateConfigurationSource source =
      explicit_config ? StateConfigurationSource::EXPLICIT_PROFILE : StateConfigurationSource::AUTOMATIC_DISCOVERY;
  const MachineStateDiscovery& discovery = args.discovery;

  MachineStateInputs inputs{.connected = args.connected,
                            .monitoring = args.monitoring,
                            .fault_active = args.fault_active,
                            .values = &args.values,
                            .quality = &args.quality};
  if (explicit_config) {
    inputs.running_tag = args.running_tag;
    inputs.ready_tag = args.ready_tag;
    inputs.state_rules = args.state_rules;
  } else {
    inputs.running_tag = discovery.running_tag;
    inputs.ready_tag = discovery.ready_tag;
    inputs.stopped_tag = discovery.stopped_tag;
    inputs.conservative_evidence = true;
  }
  std::vector<std::string> source_tags =
      explicit_config ? _source_tags(args.running_tag, args.ready_tag, args.state_rules) : discovery.monitor_tags();
  const MachineState state = engine_.determine(inputs);

  const auto assess = [&](MachineState s, StateAvailability availability, std::vector<std::string> reasons) {
    return MachineStateAssessment{s, source, availability, source_tags, std::move(reasons)};
  };

  if (!args.connected)
    return assess(state, StateAvailability::LIVE_DATA_UNAVAILABLE, {"Controller communication is unavailable."});
  if (args.fault_active)
    return assess(state, StateAvailability::DETERMINED, {"Active diagnostic incident determines FAULTED."});
  if (!explicit_config && source_tags.empty()) {
    MachineStateAssessment none{MachineState::UNKNOWN, StateConfigurationSource::NONE,
                                StateAvailability::NO_SUITABLE_SIGNAL, source_tags, discovery.reasons};
    if (none.reasons.empty()) none.reasons = {"No suitable state signal found."};
    return none;
  }
  const EvidenceGroups groups = evidence_groups(discovery);
  if (!explicit_config) {
    if (auto problem = _equivalent_group_problem(groups, args.values, args.quality))
      return assess(MachineState::UNKNOWN, problem->first, {std::move(problem->second)});
  }
  if (state == MachineState::UNKNOWN) {
    std::vector<std::string> missing;
    for (const std::string& tag : source_tags)
      if (good_value(tag, &args.values, &args.quality) == nullptr) missing.push_back(tag);
    if (!missing.empty())
      return assess(MachineState::UNKNOWN, StateAvailability::LIVE_DATA_UNAVAILABLE,
                    {"Required GOOD live data is missing: " + join(missing, ", ")});
    if (!explicit_config) {
      const std::vector<std::string> active = _active_automatic_states(groups, args.values, args.quality);
      if (active.size() >= 2)
        return assess(MachineState::UNKNOWN, StateAvailability::NO_SUITABLE_SIGNAL,
                      {"Contradictory active automatic state signals: " + join(active, ", ") + "."});
    }
    return assess(MachineState::UNKNOWN, StateAvailability::NO_SUITABLE_SIGNAL,
                  {"Available signals are insufficient to determine state."});
  }
  if (explicit_config)
    return assess(state, StateAvailability::DETERMINED, {"Explicit profile state configuration used."});
  std::vector<std::string> used;
  for (const EvidenceGroup& group : groups)
    if (!group.tags.empty()) used.push_back(group.label + (group.tags.size() >= 2 ? " GROUP" : " SINGLE"));
  return assess(state, StateAvailability::DETERMINED, {"Automatic state discovery used: " + join(used, ", ") + "."});
}

}  // namespace kelmora::monitoring
