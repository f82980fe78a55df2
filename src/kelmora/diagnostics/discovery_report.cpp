// SPDX-License-Identifier: Apache-2.0
#include "kelmora/diagnostics/discovery_report.hpp"
#include "kelmora/models/tag_node.hpp"

namespace kelmora::diagnostics {
namespace {

using models::upper;

const char* yes_no(bool value) {
  return value ? "YES" : "NO";
}

// A selector passes a row when it is empty or "ALL", or equals the row's field upper-cased.
bool selects(const std::string& selector, const std::string& field) {
  return selector.empty() || selector == "ALL" || upper(field) == selector;
}

}  // namespace

DiagnosticDiscoveryRow DiagnosticDiscoveryRow::from_candidate(const DiagnosticCandidate& candidate) {
  DiagnosticDiscoveryRow row;
  row.score = candidate.score;
  row.confidence = upper(text(candidate.confidence));
  row.category = upper(text(candidate.category));
  for (char& c : row.category)
    if (c == '_') c = ' ';
  row.polarity = upper(text(candidate.polarity));
  row.scope = upper(text(candidate.scope));
  row.data_type = candidate.data_type();
  row.auto_monitor = upper(text(candidate.auto_monitor_eligibility));
  row.incident_eligible = yes_no(candidate.incident_eligible);
  row.machine_fault_driving = yes_no(candidate.machine_fault_driving);
  row.parent_type = candidate.node->parent_type().str();
  row.full_path = candidate.full_path();
  row.reason = candidate.classification_reason();
  return row;
}

std::string DiagnosticDiscoveryRow::searchable_text() const {
  std::string out = std::to_string(score);
  for (const std::string* field :
       {&confidence, &category, &polarity, &scope, &data_type, &auto_monitor, &incident_eligible,
        &machine_fault_driving, &parent_type, &full_path, &reason}) {
    out += ' ';
    out += *field;
  }
  return models::lower(out);
}

DiagnosticDiscoveryReport::DiagnosticDiscoveryReport(DiagnosticDiscoverySummary summary,
                                                     std::vector<DiagnosticDiscoveryRow> rows)
    : summary_(summary), rows_(std::move(rows)) {
  searchable_.reserve(rows_.size());
  for (const DiagnosticDiscoveryRow& row : rows_) searchable_.push_back(row.searchable_text());
}

std::vector<DiagnosticDiscoveryRow> DiagnosticDiscoveryReport::filter_rows(
    const DiagnosticRowFilter& filter) const {
  const std::string query = models::lower(models::trim(filter.query));
  const std::string polarity = upper(models::trim(filter.polarity));
  const std::string scope = upper(models::trim(filter.scope));
  const std::string auto_monitor = upper(models::trim(filter.auto_monitor));
  const std::string incident_eligible = upper(models::trim(filter.incident_eligible));
  const std::string machine_fault_driving = upper(models::trim(filter.machine_fault_driving));

  std::vector<DiagnosticDiscoveryRow> kept;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const DiagnosticDiscoveryRow& row = rows_[i];
    if (!query.empty() && searchable_[i].find(query) == std::string::npos) continue;
    if (selects(polarity, row.polarity) && selects(scope, row.scope) &&
        selects(auto_monitor, row.auto_monitor) && selects(incident_eligible, row.incident_eligible) &&
        selects(machine_fault_driving, row.machine_fault_driving))
      kept.push_back(row);
  }
  return kept;
}

DiagnosticDiscoveryReport build_diagnostic_discovery_report(
    const std::vector<DiagnosticCandidate>& diagnostics) {
  DiagnosticDiscoverySummary summary;
  std::vector<DiagnosticDiscoveryRow> rows;
  rows.reserve(diagnostics.size());
  for (const DiagnosticCandidate& candidate : diagnostics) {
    rows.push_back(DiagnosticDiscoveryRow::from_candidate(candidate));
    ++summary.total;
    switch (candidate.confidence) {
      case DiagnosticConfidence::HIGH:
        ++summary.high;
        break;
      case DiagnosticConfidence::MEDIUM:
        ++summary.medium;
        break;
      case DiagnosticConfidence::LOW:
        ++summary.low;
        break;
    }
    if (candidate.auto_monitor_eligible()) ++summary.automatically_monitored;
    if (candidate.incident_eligible) ++summary.incident_eligible;
    if (candidate.machine_fault_driving) ++summary.machine_fault_driving;
  }
  return DiagnosticDiscoveryReport(summary, std::move(rows));
}

}  // namespace kelmora::diagnostics
