// SPDX-License-Identifier: Apache-2.0
#include "kelmora/session/machine_session.hpp"
#include "text/ascii_case.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "kelmora/diagnostics/classification.hpp"
#include "kelmora/models/errors.hpp"
#include "kelmora/models/tag_node.hpp"
#include "kelmora/plc/value.hpp"
#include "kelmora/session/text.hpp"

namespace kelmora::session {

namespace {

bool same_event(const diagnostics::DiagnosticEvent& a, const diagnostics::DiagnosticEvent& b) {
  if (a.event_id && b.event_id) return *a.event_id == *b.event_id;
  return a.timestamp == b.timestamp && a.tag == b.tag && a.active == b.active && a.current_value == b.current_value;
}

std::string category_text(diagnostics::DiagnosticCategory category) {
  std::string text(diagnostics::text(category));
  for (char& c : text) c = c == '_' ? ' ' : text::ascii_upper(c);
  return text;
}

// A threshold the profile wrote as a whole number, in digits ("%.0f" has no decimal point to localise).
std::string integer_text(double value) {
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", value);
  return buffer;
}

// Missing, empty and zero identity entries count as empty.
std::string identity_text(const nlohmann::ordered_json& information, const char* key) {
  if (!information.is_object()) return {};
  const auto found = information.find(key);
  if (found == information.end()) return {};
  const auto& value = *found;
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "";
  if (value.is_number_integer() || value.is_number_unsigned()) return value == 0 ? "" : value.dump();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    return number == 0.0 ? "" : plc::real_text(number);
  }
  if (value.empty()) return {};
  return value.dump();
}

}  // namespace

StateRuleSet::StateRuleSet(monitoring::StateRules rules) : records_(std::move(rules)) {
  for (const auto& rule : records_) {
    if (rule.cycle_age()) cycle_age_tags_.insert(rule.tags().begin(), rule.tags().end());
    append(tags_, rule.tags());
  }
}

StateRuleSet::CycleAgeFields StateRuleSet::cycle_age_fields() const {
  CycleAgeFields fields;
  const auto found = std::find_if(records_.begin(), records_.end(), [](const auto& rule) { return rule.cycle_age(); });
  if (found == records_.end()) return fields;
  const monitoring::CycleAgeRule& rule = *found->cycle_age();
  if (!rule.tags.empty()) fields.tag_1 = rule.tags[0];
  if (rule.tags.size() > 1) fields.tag_2 = rule.tags[1];
  switch (rule.threshold_form) {
    case monitoring::ThresholdForm::MISSING: fields.threshold = "60.0"; break;
    case monitoring::ThresholdForm::NOT_A_NUMBER: break;
    case monitoring::ThresholdForm::INTEGER: fields.threshold = integer_text(*rule.threshold); break;
    case monitoring::ThresholdForm::REAL: fields.threshold = plc::real_text(*rule.threshold); break;
  }
  fields.combine = rule.combine == monitoring::Combine::ALL ? "all" : "any";
  return fields;
}

monitoring::StateRules StateRuleSet::with_cycle_age(const std::string& tag_1, const std::string& tag_2,
                                                    const std::string& threshold_text,
                                                    const std::string& combine_text) const {
  monitoring::StateRules rules;
  for (const auto& rule : records_)
    if (rule.is_record() && !rule.cycle_age()) rules.push_back(rule);

  std::vector<std::string> tags;
  for (const std::string* text : {&tag_1, &tag_2})
    if (std::string tag(models::trim(*text)); !tag.empty()) tags.push_back(std::move(tag));
  if (tags.empty()) return rules;

  const auto threshold = parse_real(threshold_text);
  if (!threshold) throw InvalidArgument("Cycle Age threshold must be a number.");
  if (*threshold < 0) throw InvalidArgument("Cycle Age threshold must be 0 or greater.");
  const std::string combine = models::lower(models::trim(combine_text));
  rules.emplace_back(monitoring::CycleAgeRule{.tags = unique(tags),
                                              .threshold = *threshold,
                                              .threshold_form = monitoring::ThresholdForm::REAL,
                                              .combine = combine == "all" ? monitoring::Combine::ALL
                                                                          : monitoring::Combine::ANY});
  return rules;
}

MachineSession::MachineSession() = default;

std::vector<std::string> MachineSession::monitored_tag_names(std::string_view text) {
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto name = models::trim(text.substr(start, end - start)); !name.empty()) names.emplace_back(name);
    start = end + 1;
  }
  return unique(names);
}

bool MachineSession::is_monitoring(bool running, plc::ConnectionState state) {
  if (!running) return false;
  switch (state) {
    case plc::ConnectionState::CONNECTING:
    case plc::ConnectionState::CONNECTED:
    case plc::ConnectionState::DEGRADED:
    case plc::ConnectionState::RECONNECTING:
      return true;
    default:
      return false;
  }
}

bool MachineSession::communication_available(const std::optional<plc::ConnectionHealth>& health, bool running,
                                             bool has_snapshot) {
  if (!health) return has_snapshot;
  return running && health->communication_available();
}

std::string MachineSession::ovrin_state(const std::optional<plc::ConnectionState>& running_state, bool has_snapshot) {
  if (running_state) {
    if (*running_state == plc::ConnectionState::CONNECTED) return "MONITORING";
    return models::upper(plc::text(*running_state));
  }
  return has_snapshot ? "CONNECTED" : "OPEN";
}

monitoring::MachineStateAssessment MachineSession::assess_state(bool connected, bool monitoring,
                                                                const std::optional<std::string>& running_tag,
                                                                const std::optional<std::string>& ready_tag,
                                                                const monitoring::StateRules& state_rules) const {
  return monitoring::AutomaticMachineStateResolver().determine(
      {.discovery = discovery_,
       .connected = connected,
       .monitoring = monitoring,
       .fault_active = incidents_.current_machine_fault_incident() != nullptr,
       .values = values_,
       .quality = quality_,
       .running_tag = running_tag,
       .ready_tag = ready_tag,
       .state_rules = &state_rules});
}

void MachineSession::replace_snapshot(SnapshotPtr snapshot) {
  if (!snapshot) return;
  SnapshotPtr replaced = std::exchange(snapshot_, std::move(snapshot));
  discovery_ = monitoring::MachineStateDiscoveryEngine().discover(snapshot_->tag_tree());
  tracker_.emplace(snapshot_->diagnostics());
  incidents_.clear();
  // Taken apart off this thread once the tracker no longer holds its candidates.
  connection::release_snapshot(std::move(replaced));
}

std::vector<std::string> MachineSession::automatic_diagnostic_tags() const {
  return snapshot_ ? diagnostics::automatic_monitor_tags(snapshot_->diagnostics()) : std::vector<std::string>{};
}

std::vector<std::string> MachineSession::explicit_state_source_tags(const std::vector<std::string>& explicit_tags) const {
  std::vector<std::string> tags;
  for (const auto& tag : explicit_tags)
    if (std::string trimmed(models::trim(tag)); !trimmed.empty()) tags.push_back(std::move(trimmed));
  append(tags, rules_.tags());
  return unique(tags);
}

std::vector<std::string> MachineSession::machine_state_monitor_tags(const std::vector<std::string>& explicit_tags,
                                                                    const std::vector<std::string>& state_rule_tags) const {
  std::vector<std::string> tags = explicit_state_source_tags(explicit_tags);
  append(tags, state_rule_tags);
  tags = unique(tags);
  if (tags.empty()) return discovery_.monitor_tags();
  return tags;
}

MonitoringTagSets MachineSession::monitoring_tag_sets(const std::vector<std::string>& visible_tags,
                                                      const std::vector<std::string>& automatic_diagnostic_tags,
                                                      const std::vector<std::string>& state_rule_tags,
                                                      const std::vector<std::string>& explicit_tags) const {
  MonitoringTagSets sets;
  sets.polling = visible_tags;
  append(sets.polling, automatic_diagnostic_tags);
  append(sets.polling, machine_state_monitor_tags(explicit_tags, state_rule_tags));
  append(sets.polling, state_rule_tags);
  sets.polling = unique(sets.polling);
  sets.live_values = visible_tags;
  append(sets.live_values, explicit_state_source_tags(explicit_tags));
  append(sets.live_values, state_rule_tags);
  sets.live_values = unique(sets.live_values);
  return sets;
}

std::vector<LiveRow> MachineSession::reset_live_rows(const std::vector<std::string>& live_value_tags) {
  // Only the polled tags' types are looked up: a large controller's tree holds millions of nodes, most
  // of them DINT bits, and walking those into a map would stall the window when monitoring starts.
  std::unordered_map<std::string, std::string> types;
  std::unordered_map<std::string, const models::TagNode*> bit_hosts;  // "X" of a polled "X.5"
  for (const auto& tag : live_value_tags) {
    types.emplace(tag, std::string());
    const auto dot = tag.rfind('.');
    if (dot != std::string::npos && dot + 1 < tag.size() &&
        std::all_of(tag.begin() + static_cast<std::ptrdiff_t>(dot) + 1, tag.end(), [](char c) { return c >= '0' && c <= '9'; }))
      bit_hosts.emplace(tag.substr(0, dot), nullptr);
  }
  if (snapshot_)
    models::walk_forest_without_bits(snapshot_->tag_tree(), [&](const models::TagNode& node) {
      if (const auto found = types.find(node.full_path); found != types.end()) found->second = node.data_type.str();
      if (node.dint_bits)
        if (const auto host = bit_hosts.find(node.full_path); host != bit_hosts.end()) host->second = &node;
    });
  std::vector<LiveRow> rows;
  rows.reserve(live_value_tags.size());
  live_items_.clear();
  live_readings_.clear();
  for (const auto& tag : live_value_tags) {
    if (!live_items_.emplace(tag, static_cast<int>(rows.size())).second) continue;
    live_readings_.push_back({tag, std::nullopt});
    std::string type = types[tag];
    if (type.empty()) {
      const auto dot = tag.rfind('.');
      const auto host = dot == std::string::npos ? bit_hosts.end() : bit_hosts.find(tag.substr(0, dot));
      if (host != bit_hosts.end() && host->second != nullptr) {
        const unsigned long n = std::strtoul(tag.c_str() + dot + 1, nullptr, 10);
        if (n < models::TagNode::BIT_COUNT) type = host->second->child(host->second->children.size() + n).data_type.str();
      }
    }
    rows.push_back({tag, std::move(type)});
  }
  return rows;
}

UpdateResult MachineSession::apply_update(const plc::TagUpdate& update) {
  UpdateResult result;
  const bool good = update.quality == plc::Quality::GOOD;
  values_[update.tag] = good ? update.value : plc::Value();
  quality_[update.tag] = update.quality;

  // Rendered once: the cell and the change line show the same text.
  std::optional<std::string> value_shown;
  auto shown = [&]() -> const std::string& {
    if (!value_shown) value_shown = plc::value_text(update.value);
    return *value_shown;
  };
  if (const auto row = live_items_.find(update.tag); row != live_items_.end()) {
    live_readings_[static_cast<std::size_t>(row->second)].quality = update.quality;
    result.live = LiveCells{row->second, good ? shown() : std::string(DASH), update.quality,
                            update.last_change.empty() ? std::string(DASH) : update.last_change, update.change_count};
  }

  // An absent previous value (a tag not yet read well) counts as a first read here too.
  const bool first_read = !update.previous_value || update.is_first_read();
  if (update.changed && !first_read && !rules_.is_cycle_age_tag(update.tag))
    result.change_lines.push_back(update.timestamp + " | " + update.tag + ": " +
                                  plc::value_text(*update.previous_value) + " → " + shown());
  if (!update.error.empty())
    result.change_lines.push_back(update.timestamp + " | READ ERROR | " + update.tag + ": " + update.error);

  if (!tracker_) return result;
  const auto event = tracker_->process(update);
  if (!event) return result;
  const auto incident = incidents_.process(*event);
  if (!incident) return result;
  IncidentChange change;
  result.timeline_line = timeline_line(*event, *incident, change);
  result.incident = std::move(change);
  return result;
}

std::optional<std::string> MachineSession::timeline_line(const diagnostics::DiagnosticEvent& event,
                                                         const diagnostics::DiagnosticIncident& incident,
                                                         IncidentChange& change) const {
  const bool active = event.active.value_or(false);
  if (incident.event_count() == 1 && incident.first_event() && same_event(*incident.first_event(), event))
    change.role = "FIRST OBSERVED";
  else if (!active)
    change.role = "RECOVERY";
  else
    change.role = "RELATED";
  change.incident_id = incident.incident_id;
  change.state = incident.state;
  std::string duration;
  if (incident.state == diagnostics::IncidentState::CLOSED) {
    try {
      change.duration_seconds = incident.duration_seconds();
    } catch (const std::exception&) {
      // Times that cannot be compared leave the duration unknown.
    }
    if (change.duration_seconds) {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, " | DURATION %.3fs", *change.duration_seconds);
      duration = buffer;
    }
  }
  return "INCIDENT #" + std::to_string(incident.incident_id) + " | " +
         pad(models::upper(diagnostics::text(incident.state)), 10) + " | " + pad(change.role, 14) + " | " +
         event.timestamp + " | " + pad(active ? "ACTIVE" : "CLEARED", 7) + " | " + pad(category_text(event.category), 12) +
         " | " + event.tag + " | " + plc::value_text(event.previous_value) + " → " +
         plc::value_text(event.current_value) + duration;
}

RunReport MachineSession::apply_status(std::uint64_t run, const std::string& text) {
  if (run != run_) return {};
  if (text != "Monitoring stopped.") return {true, false, std::nullopt};
  return end_run();
}

RunReport MachineSession::apply_health(std::uint64_t run, const plc::ConnectionHealth& health) {
  if (run != run_) return {};
  health_ = health;
  if (health.state != plc::ConnectionState::STOPPED) return {true, false, std::nullopt};
  return end_run();
}

std::string MachineSession::apply_monitor_error(std::uint64_t run, const std::string& text) {
  if (run == run_) run_error_ = text;
  return "MONITOR ERROR | " + text;
}

RunReport MachineSession::end_run() {
  // A stop that was asked for shows STOPPING before the end; "Monitoring stopped." comes before STOPPED.
  RunReport report{true, true, std::nullopt};
  if (!run_ended_ && health_.state != plc::ConnectionState::STOPPING && !run_error_.empty()) report.failure = run_error_;
  run_ended_ = true;
  return report;
}

std::string state_source_text(const monitoring::MachineStateAssessment& assessment) {
  std::string source;
  switch (assessment.configuration_source) {
    case monitoring::StateConfigurationSource::EXPLICIT_PROFILE:
      source = "Profile configuration: " + (assessment.source_tags.empty() ? std::string("state rules")
                                                                           : models::join(assessment.source_tags, ", "));
      break;
    case monitoring::StateConfigurationSource::AUTOMATIC_DISCOVERY:
      source = assessment.source_tags.empty() ? std::string("automatic discovery")
                                              : models::join(assessment.source_tags, ", ");
      break;
    default:
      source = "unavailable";
      break;
  }
  if (assessment.availability == monitoring::StateAvailability::LIVE_DATA_UNAVAILABLE)
    source += " (waiting for GOOD live data)";
  else if (assessment.availability == monitoring::StateAvailability::NO_SUITABLE_SIGNAL)
    source += " (insufficient evidence)";
  return "State source: " + source;
}

bool is_trendable_type(std::string_view type) {
  static constexpr std::string_view TRENDABLE_TYPES[] = {"BOOL", "SINT", "INT",   "DINT",  "LINT",
                                                         "BYTE", "WORD", "DWORD", "LWORD", "REAL"};
  return type.empty() || std::find(std::begin(TRENDABLE_TYPES), std::end(TRENDABLE_TYPES), type) != std::end(TRENDABLE_TYPES);
}

std::optional<double> poll_interval(const std::string& text) {
  const auto interval = parse_real(text);
  if (!interval || *interval < 0.1) return std::nullopt;
  return interval;
}

std::string controller_description(const connection::ControllerSnapshot& snapshot) {
  const auto& information = snapshot.information();
  std::string name = identity_text(information, "name");
  if (name.empty()) name = "Unknown controller";
  const std::string product = identity_text(information, "product_name");
  const std::string revision = identity_text(information, "revision");
  std::string serial = identity_text(information, "serial");
  if (serial.empty()) serial = identity_text(information, "serial_number");
  std::string out = name;
  if (!product.empty()) out += " | " + product;
  if (!revision.empty()) out += " | Revision " + revision;
  if (!serial.empty()) out += " | Serial " + serial;
  return out;
}

std::string controller_clock_text(const connection::ControllerSnapshot& snapshot) {
  const auto& information = snapshot.information();
  const auto clock = information.find("controller_clock_us");
  if (clock == information.end() || !clock->is_number_integer()) {
    std::string why;
    if (const auto notes = information.find("optional_queries"); notes != information.end() && notes->is_object())
      why = notes->value("clock", "");
    return why.empty() ? "The controller did not tell its clock." : "Controller clock not known: " + why;
  }
  using namespace std::chrono;
  const sys_time<microseconds> at{microseconds{clock->get<std::int64_t>()}};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{floor<seconds>(at - day)};
  char text[96];
  std::snprintf(text, sizeof text, "Controller clock: %04d-%02u-%02u %02lld:%02lld:%02lld UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  std::string out = text;
  const double offset = information.value("clock_offset_s", 0.0);
  if (std::abs(offset) > 2.0) {
    std::snprintf(text, sizeof text, "%.1f s %s this computer's clock", std::abs(offset), offset > 0 ? "ahead of" : "behind");
    out += " (" + std::string(text) + ")";
  } else {
    out += " (within 2 s of this computer's clock)";
  }
  return out;
}

}  // namespace kelmora::session
