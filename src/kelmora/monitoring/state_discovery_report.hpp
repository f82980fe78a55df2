// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmora/monitoring/machine_state.hpp"
#include "kelmora/monitoring/state_discovery.hpp"

namespace kelmora::monitoring {

// One candidate as the discovery window lists it.
struct MachineStateCandidateRow {
  std::string full_path;
  std::string leaf_name;
  std::string concept_;  // "RUNNING", "READY", "IDLE", "STOPPED" or "CYCLE_AGE"
  std::string data_type;
  int semantic_score = 0;
  int relevance_score = 0;
  std::string control_penalties;  // joined with "; "
  int final_score = 0;
  std::string confidence;        // "HIGH", "MEDIUM" or "LOW"
  std::string status;            // "ACCEPTED" or "REJECTED"
  std::string evidence_source;   // "BYPASSED", "GROUP", "SINGLE" or "—"
  std::string live_agreement;    // "NOT USED", "NO LIVE DATA", "INSUFFICIENT", "DISAGREE", "ACTIVE", "INACTIVE", "—"
  std::string reason;

  // All thirteen fields as text, joined with blanks, in lower case.
  std::string searchable_text() const;
};

struct MachineStateDiscoverySummary {
  int total_candidates = 0;
  int accepted_candidates = 0;
  int rejected_candidates = 0;
  std::optional<std::string> selected_running_tag;
  std::optional<std::string> selected_ready_tag;
  std::optional<std::string> selected_ready_concept;
  std::optional<std::string> selected_stopped_tag;
  std::string overall_status;
  bool explicit_profile_bypass = false;
  std::vector<std::string> evidence_groups;
  std::string runtime_source;
};

struct MachineStateDiscoveryReport {
  MachineStateDiscoverySummary summary;
  std::vector<MachineStateCandidateRow> rows;  // the discovery's candidate order

  // Rows whose searchable text contains the trimmed, lower-cased query; every row for a blank query.
  std::vector<MachineStateCandidateRow> filter_rows(std::string_view query) const;
};

// The by-name arguments of the report builder. The maps belong to the caller; null means absent.
struct MachineStateReportOptions {
  bool explicit_profile_bypass = false;
  std::vector<std::string> explicit_source_tags = {};
  const ValueMap* values = nullptr;
  const QualityMap* quality = nullptr;
};

MachineStateDiscoveryReport build_machine_state_discovery_report(const MachineStateDiscovery& discovery,
                                                                 const MachineStateReportOptions& options);

}  // namespace kelmora::monitoring
