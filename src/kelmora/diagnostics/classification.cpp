// SPDX-License-Identifier: Apache-2.0
#include "kelmora/diagnostics/classification.hpp"
#include "kelmora/models/enum_text.hpp"

#include <unordered_set>

namespace kelmora::diagnostics {
namespace {

constexpr std::array<std::string_view, 10> CATEGORY_TEXTS = {
    "fault", "alarm", "first_out", "interlock", "permissive", "timeout", "jam", "trip", "failure", "other"};
constexpr std::array<std::string_view, 3> CONFIDENCE_TEXTS = {"high", "medium", "low"};
constexpr std::array<std::string_view, 3> ELIGIBILITY_TEXTS = {"eligible", "manual_only", "rejected"};
constexpr std::array<std::string_view, 3> POLARITY_TEXTS = {"active_high", "active_low", "unknown"};
constexpr std::array<std::string_view, 6> SCOPE_TEXTS = {"machine",       "process",       "device",
                                                         "communication", "configuration", "unknown"};


std::string join(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::string out;
  for (const auto* part : {&first, &second})
    for (const std::string& text : *part) {
      if (!out.empty()) out += "; ";
      out += text;
    }
  return out;
}

}  // namespace

std::string_view text(DiagnosticCategory value) {
  return CATEGORY_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view text(DiagnosticConfidence value) {
  return CONFIDENCE_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view text(AutoMonitorEligibility value) {
  return ELIGIBILITY_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view text(DiagnosticPolarity value) {
  return POLARITY_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view text(DiagnosticScope value) {
  return SCOPE_TEXTS[static_cast<std::size_t>(value)];
}

std::optional<DiagnosticCategory> parse_diagnostic_category(std::string_view value) {
  return models::parse_enum_text<DiagnosticCategory>(CATEGORY_TEXTS, value);
}
std::optional<DiagnosticConfidence> parse_diagnostic_confidence(std::string_view value) {
  return models::parse_enum_text<DiagnosticConfidence>(CONFIDENCE_TEXTS, value);
}
std::optional<AutoMonitorEligibility> parse_auto_monitor_eligibility(std::string_view value) {
  return models::parse_enum_text<AutoMonitorEligibility>(ELIGIBILITY_TEXTS, value);
}
std::optional<DiagnosticPolarity> parse_diagnostic_polarity(std::string_view value) {
  return models::parse_enum_text<DiagnosticPolarity>(POLARITY_TEXTS, value);
}
std::optional<DiagnosticScope> parse_diagnostic_scope(std::string_view value) {
  return models::parse_enum_text<DiagnosticScope>(SCOPE_TEXTS, value);
}

std::string DiagnosticCandidate::classification_reason() const {
  return join(reasons, eligibility_reasons);
}

const std::vector<Rule>& RULES() {
  static const std::vector<Rule> rules = [] {
    std::vector<Rule> table;
    const auto add = [&](DiagnosticCategory category, const char* pattern, int score, const char* reason) {
      table.push_back(Rule{category, Pattern(pattern, true), score, reason});
    };
    add(DiagnosticCategory::FIRST_OUT, R"(\b(FIRST\s*OUT|FIRSTOUT)\b)", 100, R"(Contains "FIRST OUT")");
    add(DiagnosticCategory::FAULT, R"(\b(FAULT(?:S|ED)?|FLT)\b)", 95,
        R"(Contains "FAULT", "FAULTED", or "FLT")");
    add(DiagnosticCategory::ALARM, R"(\b(ALARMS?|ALM)\b)", 90, R"(Contains "ALARM" or "ALM")");
    add(DiagnosticCategory::TIMEOUT, R"(\b(TIME\s*OUTS?|TIMEOUTS?)\b)", 90, R"(Contains "TIMEOUT")");
    add(DiagnosticCategory::INTERLOCK, R"(\b(INTERLOCKS?|INTLK|ILK)\b)", 80, R"(Contains "INTERLOCK")");
    add(DiagnosticCategory::PERMISSIVE, R"(\b(PERMISSIVES?|PERMISS|PERM)\b)", 75, R"(Contains "PERMISSIVE")");
    add(DiagnosticCategory::JAM, R"(\b(JAMS?|JAMMED)\b)", 85, R"(Contains "JAM")");
    add(DiagnosticCategory::TRIP, R"(\b(TRIPS?|TRIPPED)\b)", 85, R"(Contains "TRIP")");
    add(DiagnosticCategory::FAILURE, R"(\b(FAIL|FAILED|FAILURES?)\b)", 85, R"(Contains "FAIL")");
    return table;
  }();
  return rules;
}

const Pattern& ROCKWELL_CONFIGURATION_PATH() {
  static const Pattern pattern(R"((?:^|[.:])C(?:[.\[]|$))", true);
  return pattern;
}

std::vector<std::string> automatic_monitor_tags(const std::vector<DiagnosticCandidate>& diagnostics) {
  std::vector<std::string> tags;
  std::unordered_set<std::string_view> seen;
  for (const DiagnosticCandidate& candidate : diagnostics) {
    if (!candidate.auto_monitor_eligible()) continue;
    if (seen.insert(candidate.full_path()).second) tags.push_back(candidate.full_path());
  }
  return tags;
}

nlohmann::ordered_json to_dict(const DiagnosticCandidate& candidate) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for_each_field(candidate, [&out](const char* name, const auto& value) { out[name] = value; });
  return out;
}

}  // namespace kelmora::diagnostics
