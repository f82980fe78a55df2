// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "kelmora/diagnostics/classification.hpp"

namespace kelmora::diagnostics {

// One candidate with every classification fact rendered as the words a user sees.
struct DiagnosticDiscoveryRow {
  int score = 0;
  std::string confidence;             // "HIGH"
  std::string category;               // "FIRST OUT": "_" becomes a blank
  std::string polarity;               // "ACTIVE_LOW": the underscore stays
  std::string scope;                  // "MACHINE"
  std::string data_type;              // as the node stores it
  std::string auto_monitor;           // "ELIGIBLE" or "MANUAL_ONLY"
  std::string incident_eligible;      // "YES" or "NO"
  std::string machine_fault_driving;  // "YES" or "NO"
  std::string parent_type;            // empty when the node records none
  std::string full_path;
  std::string reason;  // reasons then eligibility reasons, joined with "; "

  static DiagnosticDiscoveryRow from_candidate(const DiagnosticCandidate& candidate);
  // All twelve values joined with single blanks, lower-cased.
  std::string searchable_text() const;
};

struct DiagnosticDiscoverySummary {
  int total = 0;
  int high = 0;
  int medium = 0;
  int low = 0;
  int automatically_monitored = 0;
  int incident_eligible = 0;
  int machine_fault_driving = 0;
};

// What filter_rows keeps: the query as a substring of a row's searchable text, and each selector
// ("ALL" or empty for any) equal to the row's field of the same name. Compared trimmed, the query
// lower-cased and the selectors upper-cased.
struct DiagnosticRowFilter {
  std::string query = "";
  std::string polarity = "ALL";
  std::string scope = "ALL";
  std::string auto_monitor = "ALL";
  std::string incident_eligible = "ALL";
  std::string machine_fault_driving = "ALL";
};

class DiagnosticDiscoveryReport {
 public:
  DiagnosticDiscoveryReport(DiagnosticDiscoverySummary summary, std::vector<DiagnosticDiscoveryRow> rows);

  const DiagnosticDiscoverySummary& summary() const { return summary_; }
  const std::vector<DiagnosticDiscoveryRow>& rows() const { return rows_; }

  // Matching rows in report order.
  std::vector<DiagnosticDiscoveryRow> filter_rows(const DiagnosticRowFilter& filter = {}) const;

 private:
  DiagnosticDiscoverySummary summary_;
  std::vector<DiagnosticDiscoveryRow> rows_;
  std::vector<std::string> searchable_;  // per row, worked out once: the filter runs on every keystroke
};

// One row per candidate in input order, and the counts over the same candidates.
DiagnosticDiscoveryReport build_diagnostic_discovery_report(
    const std::vector<DiagnosticCandidate>& diagnostics);

}  // namespace kelmora::diagnostics
