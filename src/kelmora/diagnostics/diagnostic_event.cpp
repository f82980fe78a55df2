// SPDX-License-Identifier: Apache-2.0
#include "kelmora/diagnostics/diagnostic_event.hpp"

#include <cmath>

namespace kelmora::diagnostics {

nlohmann::ordered_json value_json(const plc::Value& value) {
  const plc::Value::Storage& data = value.storage();
  if (value.is_absent()) return nullptr;
  if (const auto* b = std::get_if<bool>(&data)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&data)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&data)) return *u;
  if (const auto* d = std::get_if<double>(&data)) return *d;
  if (const auto* s = std::get_if<std::string>(&data)) return *s;
  if (value.is_list()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const plc::Value& item : value.as_list()) out.push_back(value_json(item));
    return out;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, item] : value.as_map()) out[key] = value_json(item);
  return out;
}

nlohmann::ordered_json DiagnosticEvent::to_dict() const {
  const auto optional_json = [](const auto& field) -> nlohmann::ordered_json {
    if (!field) return nullptr;
    return *field;
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["event_id"] = optional_json(event_id);
  out["machine_id"] = optional_json(machine_id);
  out["incident_id"] = optional_json(incident_id);
  out["timestamp"] = timestamp;
  out["tag"] = tag;
  out["category"] = text(category);
  out["confidence"] = text(confidence);
  out["score"] = score;
  out["previous_value"] = value_json(previous_value);
  out["current_value"] = value_json(current_value);
  out["active"] = optional_json(active);
  out["quality"] = plc::text(quality);
  out["polarity"] = text(polarity);
  out["auto_monitor_eligibility"] = text(auto_monitor_eligibility);
  out["incident_eligible"] = incident_eligible;
  out["machine_fault_driving"] = machine_fault_driving;
  out["classification_reason"] = classification_reason;
  return out;
}

DiagnosticEventTracker::DiagnosticEventTracker(const std::vector<DiagnosticCandidate>& diagnostics,
                                               std::optional<std::string> machine_id) {
  for (const DiagnosticCandidate& candidate : diagnostics)
    diagnostics_.insert_or_assign(candidate.full_path(), candidate);
  if (machine_id && !machine_id->empty()) machine_id_ = std::string(models::trim(*machine_id));
}

bool DiagnosticEventTracker::_value_is_truthy(const plc::Value& value) {
  const plc::Value::Storage& data = value.storage();
  if (const auto* b = std::get_if<bool>(&data)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&data)) return *i != 0;
  if (const auto* u = std::get_if<std::uint64_t>(&data)) return *u != 0;
  if (const auto* d = std::get_if<double>(&data)) return *d != 0.0;  // NaN is unequal to zero, so true
  if (value.is_absent()) return false;
  if (const auto* s = std::get_if<std::string>(&data)) return !s->empty();
  if (value.is_list()) return !value.as_list().empty();
  return !value.as_map().empty();
}

std::optional<bool> DiagnosticEventTracker::_is_active(const DiagnosticCandidate& candidate,
                                                       const plc::Value& value) {
  const bool truthy = _value_is_truthy(value);
  switch (candidate.polarity) {
    case DiagnosticPolarity::UNKNOWN:
      return std::nullopt;
    case DiagnosticPolarity::ACTIVE_LOW:
      return !truthy;
    case DiagnosticPolarity::ACTIVE_HIGH:
      break;
  }
  return truthy;
}

std::optional<DiagnosticEvent> DiagnosticEventTracker::process(const plc::TagUpdate& update) const {
  const auto found = diagnostics_.find(update.tag);
  if (found == diagnostics_.end()) return std::nullopt;
  if (update.quality != plc::Quality::GOOD) return std::nullopt;
  if (!update.changed) return std::nullopt;
  // The first good read of a run carries the empty text as its previous value and counts no change.
  // A text tag that later changes from the empty text also has that previous value, but a change
  // count above zero, and its change is a real one.
  if (update.is_first_read() && update.change_count == 0) return std::nullopt;

  const DiagnosticCandidate& candidate = found->second;
  DiagnosticEvent event;
  event.timestamp = update.timestamp;
  event.tag = update.tag;
  event.category = candidate.category;
  event.confidence = candidate.confidence;
  event.score = candidate.score;
  if (update.previous_value) event.previous_value = *update.previous_value;
  event.current_value = update.value;
  event.active = _is_active(candidate, update.value);
  event.machine_id = machine_id_;
  event.quality = update.quality;
  event.polarity = candidate.polarity;
  event.auto_monitor_eligibility = candidate.auto_monitor_eligibility;
  event.incident_eligible = candidate.incident_eligible;
  event.machine_fault_driving = candidate.machine_fault_driving;
  event.classification_reason = candidate.classification_reason();
  return event;
}

}  // namespace kelmora::diagnostics
