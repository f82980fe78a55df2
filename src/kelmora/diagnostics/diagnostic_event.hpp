// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelmora/diagnostics/classification.hpp"
#include "kelmora/plc/tag_update.hpp"
#include "kelmora/plc/value.hpp"

namespace kelmora::diagnostics {

// One observed transition of a diagnostic tag.
struct DiagnosticEvent {
  std::string timestamp;  // the update's, unchanged
  std::string tag;
  DiagnosticCategory category = DiagnosticCategory::OTHER;
  DiagnosticConfidence confidence = DiagnosticConfidence::LOW;
  int score = 0;
  plc::Value previous_value;
  plc::Value current_value;
  // Condition present (true), cleared (false), or not judged (absent: ambiguous polarity).
  std::optional<bool> active;
  std::optional<std::string> machine_id;
  std::optional<std::string> event_id;
  std::optional<std::int64_t> incident_id;
  plc::Quality quality = plc::Quality::GOOD;
  DiagnosticPolarity polarity = DiagnosticPolarity::ACTIVE_HIGH;
  AutoMonitorEligibility auto_monitor_eligibility = AutoMonitorEligibility::MANUAL_ONLY;
  bool incident_eligible = true;
  bool machine_fault_driving = true;
  std::string classification_reason;

  // The 17 keys in their fixed order; enumerations as text values, absent values as null.
  nlohmann::ordered_json to_dict() const;
};

// A read value as JSON: absent as null, numbers, text, lists and maps as they are.
nlohmann::ordered_json value_json(const plc::Value& value);

namespace detail {
struct DiagnosticEventTrackerHooks;
}

// Turns real changes of discovered diagnostic tags into events. Fixed for its life.
class DiagnosticEventTracker {
 public:
  // A later candidate with the same full path replaces an earlier one. A machine identifier is
  // stored trimmed; an empty or absent one is stored as absent.
  explicit DiagnosticEventTracker(const std::vector<DiagnosticCandidate>& diagnostics,
                                  std::optional<std::string> machine_id = std::nullopt);

  std::size_t diagnostic_count() const { return diagnostics_.size(); }
  bool is_diagnostic(const std::string& tag) const { return diagnostics_.contains(tag); }
  const std::optional<std::string>& machine_id() const { return machine_id_; }

  // The event for one update, or absent for an unknown tag, a bad read, an unchanged value or the
  // first read of a run (previous value the empty text and no change counted yet).
  std::optional<DiagnosticEvent> process(const plc::TagUpdate& update) const;

 private:
  friend struct detail::DiagnosticEventTrackerHooks;

  // How a value reads as active for a candidate, and a value's truthiness; each usable alone.
  static std::optional<bool> _is_active(const DiagnosticCandidate& candidate, const plc::Value& value);
  static bool _value_is_truthy(const plc::Value& value);

  std::unordered_map<std::string, DiagnosticCandidate> diagnostics_;
  std::optional<std::string> machine_id_;
};

namespace detail {

// The tracker's value interpretation, for tests only.
struct DiagnosticEventTrackerHooks {
  static constexpr auto value_is_truthy = &DiagnosticEventTracker::_value_is_truthy;
};

}  // namespace detail

}  // namespace kelmora::diagnostics
