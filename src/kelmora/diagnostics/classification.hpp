// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelmora/diagnostics/pattern.hpp"
#include "kelmora/models/tag_node.hpp"

namespace kelmora::diagnostics {

// What kind of condition a tag reports. OTHER is carried by no rule, so discovery never assigns it.
enum class DiagnosticCategory : std::uint8_t {
  FAULT,
  ALARM,
  FIRST_OUT,
  INTERLOCK,
  PERMISSIVE,
  TIMEOUT,
  JAM,
  TRIP,
  FAILURE,
  OTHER
};
enum class DiagnosticConfidence : std::uint8_t { HIGH, MEDIUM, LOW };
// REJECTED only ever appears in a decision without a candidate.
enum class AutoMonitorEligibility : std::uint8_t { ELIGIBLE, MANUAL_ONLY, REJECTED };
enum class DiagnosticPolarity : std::uint8_t { ACTIVE_HIGH, ACTIVE_LOW, UNKNOWN };
enum class DiagnosticScope : std::uint8_t { MACHINE, PROCESS, DEVICE, COMMUNICATION, CONFIGURATION, UNKNOWN };

// Lower-case text values ("first_out", "manual_only", "active_low", ...).
std::string_view text(DiagnosticCategory value);
std::string_view text(DiagnosticConfidence value);
std::string_view text(AutoMonitorEligibility value);
std::string_view text(DiagnosticPolarity value);
std::string_view text(DiagnosticScope value);
std::optional<DiagnosticCategory> parse_diagnostic_category(std::string_view value);
std::optional<DiagnosticConfidence> parse_diagnostic_confidence(std::string_view value);
std::optional<AutoMonitorEligibility> parse_auto_monitor_eligibility(std::string_view value);
std::optional<DiagnosticPolarity> parse_diagnostic_polarity(std::string_view value);
std::optional<DiagnosticScope> parse_diagnostic_scope(std::string_view value);

// Every member in declaration order, for lists and drop-downs.
inline constexpr std::array<DiagnosticCategory, 10> ALL_DIAGNOSTIC_CATEGORIES = {
    DiagnosticCategory::FAULT,     DiagnosticCategory::ALARM,      DiagnosticCategory::FIRST_OUT,
    DiagnosticCategory::INTERLOCK, DiagnosticCategory::PERMISSIVE, DiagnosticCategory::TIMEOUT,
    DiagnosticCategory::JAM,       DiagnosticCategory::TRIP,       DiagnosticCategory::FAILURE,
    DiagnosticCategory::OTHER};
inline constexpr std::array<DiagnosticPolarity, 3> ALL_DIAGNOSTIC_POLARITIES = {
    DiagnosticPolarity::ACTIVE_HIGH, DiagnosticPolarity::ACTIVE_LOW, DiagnosticPolarity::UNKNOWN};
inline constexpr std::array<DiagnosticScope, 6> ALL_DIAGNOSTIC_SCOPES = {
    DiagnosticScope::MACHINE,       DiagnosticScope::PROCESS,       DiagnosticScope::DEVICE,
    DiagnosticScope::COMMUNICATION, DiagnosticScope::CONFIGURATION, DiagnosticScope::UNKNOWN};
inline constexpr std::array<AutoMonitorEligibility, 3> ALL_AUTO_MONITOR_ELIGIBILITIES = {
    AutoMonitorEligibility::ELIGIBLE, AutoMonitorEligibility::MANUAL_ONLY, AutoMonitorEligibility::REJECTED};

// One tag accepted as a diagnostic point.
struct DiagnosticCandidate {
  // The classified tree node, shared with the forest rather than copied. Candidates from
  // FaultDiscoveryEngine::discover(shared forest) keep the forest alive; the others borrow it.
  std::shared_ptr<const models::TagNode> node;
  DiagnosticCategory category = DiagnosticCategory::OTHER;
  DiagnosticConfidence confidence = DiagnosticConfidence::LOW;
  int score = 0;
  std::vector<std::string> reasons;
  AutoMonitorEligibility auto_monitor_eligibility = AutoMonitorEligibility::MANUAL_ONLY;
  std::vector<std::string> eligibility_reasons;
  DiagnosticPolarity polarity = DiagnosticPolarity::ACTIVE_HIGH;
  DiagnosticScope scope = DiagnosticScope::UNKNOWN;
  bool incident_eligible = false;
  bool machine_fault_driving = false;

  const std::string& full_path() const { return node->full_path; }
  // As the node stores it, not upper-cased.
  const std::string& data_type() const { return node->data_type.str(); }
  bool auto_monitor_eligible() const { return auto_monitor_eligibility == AutoMonitorEligibility::ELIGIBLE; }
  // reasons followed by eligibility_reasons, joined with "; ".
  std::string classification_reason() const;
};

// The verdict on one node, with or without a candidate.
struct DiagnosticDecision {
  std::shared_ptr<const models::TagNode> node;
  std::optional<DiagnosticCandidate> candidate;
  AutoMonitorEligibility auto_monitor_eligibility = AutoMonitorEligibility::REJECTED;
  // The single rejection reason, or the candidate's reasons followed by its eligibility reasons.
  std::vector<std::string> reasons;

  bool auto_monitor_eligible() const { return auto_monitor_eligibility == AutoMonitorEligibility::ELIGIBLE; }
};

// One keyword rule: the category and score a matching name gets, and the reason shown for it.
struct Rule {
  DiagnosticCategory category;
  Pattern pattern;
  int score;
  std::string reason;
};

// The nine keyword rules in table order. Table order (not score) lists reasons and breaks ties.
// Patterns are case-insensitive and searched in normalised text. Compiled on first use, then shared.
const std::vector<Rule>& RULES();
// A path segment that is the single letter C (module configuration data, Local:2:C.Ch0Config),
// searched case-insensitive in the raw full path.
const Pattern& ROCKWELL_CONFIGURATION_PATH();

// A fixed set of upper-case words; membership is whole-word equality. Kept ordered by length first,
// so a lookup compares text only against words of the same length (it runs for every word of every
// tag name).
template <std::size_t N>
class WordSet {
 public:
  constexpr explicit WordSet(std::array<std::string_view, N> words) : words_(words) {
    std::sort(words_.begin(), words_.end(), shorter);
  }
  constexpr bool contains(std::string_view word) const {
    return std::binary_search(words_.begin(), words_.end(), word, shorter);
  }
  constexpr std::size_t size() const { return N; }
  // The members, shortest first.
  constexpr auto begin() const { return words_.begin(); }
  constexpr auto end() const { return words_.end(); }

 private:
  static constexpr bool shorter(std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }
  std::array<std::string_view, N> words_;
};

// Only these categories may be taken from the parent path when the leaf has no keyword.
inline constexpr std::array<DiagnosticCategory, 3> INHERITABLE_CATEGORIES = {
    DiagnosticCategory::FIRST_OUT, DiagnosticCategory::INTERLOCK, DiagnosticCategory::PERMISSIVE};

// Members of the controller's TIMER, COUNTER and CONTROL structures.
inline constexpr WordSet<16> BUILTIN_INTERNAL_MEMBERS({"ACC", "CD", "CU", "DN", "EM", "EN", "ER", "EU", "FD",
                                                       "IN", "LEN", "OV", "POS", "PRE", "TT", "UN"});
inline constexpr WordSet<3> BUILTIN_PARENT_TYPES({"CONTROL", "COUNTER", "TIMER"});
inline constexpr WordSet<11> BUILTIN_CONTEXT_TOKENS({"CNT", "CONTROL", "COUNT", "COUNTER", "COUNTERS",
                                                     "COUNTS", "CTL", "CTR", "TIMER", "TIMERS", "TMR"});
// Leaf words of a control, command, configuration or auxiliary bit rather than a condition.
inline constexpr WordSet<32> DIAGNOSTIC_CONTROL_TOKENS(
    {"ACK",     "ACKNOWLEDGE", "ACKNOWLEDGED",  "BUTTON", "BYPASS",     "CLEAR",      "CLR",       "CMD",
     "COMMAND", "CONFIG",      "CONFIGURATION", "ENABLE", "ENABLED",    "HANDSHAKE",  "HEARTBEAT", "HELPER",
     "HIST",    "HISTORY",     "INHIBIT",       "MASK",   "PB",         "PUSHBUTTON", "REQ",       "REQUEST",
     "RESET",   "RST",         "SELECT",        "SIM",    "SIMULATION", "SUMMARY",    "SUPPRESS",  "TEST"});
// Parent-path words that keep a diagnostic from automatic monitoring.
inline constexpr WordSet<23> NON_ACTIONABLE_CONTEXT_TOKENS(
    {"ACK",     "ACKNOWLEDGE", "BYPASS", "COMMAND", "COMMANDS",   "CONFIG",   "CONFIGURATION", "ENABLE",
     "ENABLED", "HELPER",      "HIST",   "HISTORY", "HMI",        "INHIBIT",  "MASK",          "MASKS",
     "REQUEST", "REQUESTS",    "RESET",  "SIM",     "SIMULATION", "SUPPRESS", "TEST"});
inline constexpr WordSet<10> COMMUNICATION_TOKENS({"COMM", "COMMUNICATION", "CONNECTED", "CONNECTION",
                                                   "CONTROLLER", "ETHERNET", "IO", "MODULE", "NETWORK",
                                                   "NODE"});
inline constexpr WordSet<35> DEVICE_TOKENS(
    {"AXES",    "AXIS",     "CONVEYOR",  "CONVEYORS",  "CURTAIN", "CURTAINS", "DRIVE",    "DRIVES", "FAN",
     "FANS",    "FIXTURE",  "FIXTURES",  "GATE",       "GATES",   "MOTOR",    "MOTORS",   "PRESS",  "PRESSES",
     "PUMP",    "PUMPS",    "RBT",       "ROBOT",      "ROBOTS",  "SCANNER",  "SCANNERS", "SERVO",  "SERVOS",
     "SPINDLE", "SPINDLES", "TURNTABLE", "TURNTABLES", "VALVE",   "VALVES",   "VFD",      "VFDS"});
inline constexpr WordSet<5> MACHINE_TOKENS({"CELL", "LINE", "MACHINE", "PLANT", "SYSTEM"});
inline constexpr WordSet<3> PROCESS_TOKENS({"OPERATION", "PROCESS", "STATION"});
// Words that only group diagnostics and say nothing about which part of the plant is meant.
inline constexpr WordSet<11> ORGANIZATIONAL_SCOPE_TOKENS({"ALARM", "ALARMS", "DIAGNOSTIC", "DIAGNOSTICS",
                                                          "FAULT", "FAULTS", "SAFETY", "SIGNAL", "SIGNALS",
                                                          "STATE", "STATUS"});

// The full paths of the auto-monitor-eligible candidates, in input order, each path once.
std::vector<std::string> automatic_monitor_tags(const std::vector<DiagnosticCandidate>& diagnostics);

// The candidate as the command-line tool and exports write it: "full_path", "data_type", "category",
// "confidence", "score", "reasons", "auto_monitor_eligibility", "eligibility_reasons", "polarity",
// "scope", "incident_eligible", "machine_fault_driving"; enumerations as their text values.
nlohmann::ordered_json to_dict(const DiagnosticCandidate& candidate);

// The same fields in the same order, each handed to `field(name, value)` with the value as a text
// (std::string or std::string_view), an int, a bool or a list of texts, for writers that make no document.
template <typename Field>
void for_each_field(const DiagnosticCandidate& candidate, Field&& field) {
  field("full_path", candidate.full_path());
  field("data_type", candidate.data_type());
  field("category", text(candidate.category));
  field("confidence", text(candidate.confidence));
  field("score", candidate.score);
  field("reasons", candidate.reasons);
  field("auto_monitor_eligibility", text(candidate.auto_monitor_eligibility));
  field("eligibility_reasons", candidate.eligibility_reasons);
  field("polarity", text(candidate.polarity));
  field("scope", text(candidate.scope));
  field("incident_eligible", candidate.incident_eligible);
  field("machine_fault_driving", candidate.machine_fault_driving);
}

}  // namespace kelmora::diagnostics
