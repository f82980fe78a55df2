// SPDX-License-Identifier: Apache-2.0
#include "kelmora/monitoring/state_discovery_report.hpp"

#include <algorithm>

#include "kelmora/models/tag_node.hpp"
#include "kelmora/monitoring/state_resolver.hpp"

namespace kelmora::monitoring {
namespace {

constexpr std::string_view EM_DASH = "\u2014";

using models::join;

using models::upper;

}  // namespace

std::string MachineStateCandidateRow::searchable_text() const {
  const std::vector<std::string> fields = {full_path,
                                           leaf_name,
                                           concept_,
                                           data_type,
                                           std::to_string(semantic_score),
                                           std::to_string(relevance_score),
                                           control_penalties,
                                           std::to_string(final_score),
                                           confidence,
                                           status,
                                           evidence_source,
                                           live_agreement,
                                           reason};
  return models::lower(join(fields, " "));
}

namespace {

// Live agreement of one evidence group: "NO LIVE DATA", "INSUFFICIENT", "DISAGREE", "ACTIVE", "INACTIVE".
std::string _group_agreement(const std::vector<std::string>& tags, const ValueMap* values, const QualityMap* quality) {
  if (values == nullptr || quality == nullptr) return "NO LIVE DATA";
  std::size_t true_count = 0;
  for (const std::string& tag : tags) {
    const plc::Value* value = good_value(tag, values, quality);
    if (value == nullptr) return "INSUFFICIENT";
    if (is_true(*value)) ++true_count;
  }
  if (true_count > 0 && true_count < tags.size()) return "DISAGREE";
  return true_count == tags.size() ? "ACTIVE" : "INACTIVE";
}

}  // namespace

std::vector<MachineStateCandidateRow> MachineStateDiscoveryReport::filter_rows(std::string_view query) const {
  const std::string needle = models::lower(models::trim(query));
  if (needle.empty()) return rows;
  std::vector<MachineStateCandidateRow> found;
  for (const MachineStateCandidateRow& row : rows)
    if (row.searchable_text().find(needle) != std::string::npos) found.push_back(row);
  return found;
}


MachineStateDiscoveryReport build_machine_state_discovery_report(const MachineStateDiscovery& discovery,
                                                                 const MachineStateReportOptions& options) {
  const bool bypass = options.explicit_profile_bypass;
  const EvidenceGroups groups = AutomaticMachineStateResolver::evidence_groups(discovery);
  std::vector<std::string> agreements;
  for (const EvidenceGroup& group : groups)
    agreements.push_back(group.tags.empty() ? std::string() : _group_agreement(group.tags, options.values, options.quality));
  const auto group_index = [&](const std::string& tag) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < groups.size(); ++i)
      if (std::find(groups[i].tags.begin(), groups[i].tags.end(), tag) != groups[i].tags.end()) return i;
    return std::nullopt;
  };

  MachineStateDiscoveryReport report;
  for (const StateSignalCandidate& c : discovery.candidates) {
    MachineStateCandidateRow row;
    row.full_path = c.tag;
    row.leaf_name = c.leaf_name;
    row.concept_ = upper(text(c.concept_));
    row.data_type = c.data_type;
    row.semantic_score = c.semantic_score;
    row.relevance_score = c.relevance_score;
    row.control_penalties = join(c.control_penalties, "; ");
    row.final_score = c.score;
    row.confidence = upper(text(c.confidence));
    row.status = upper(c.status());
    const auto group = group_index(c.tag);
    if (group && bypass) {
      row.evidence_source = "BYPASSED";
      row.live_agreement = "NOT USED";
    } else if (group) {
      row.evidence_source = groups[*group].tags.size() >= 2 ? "GROUP" : "SINGLE";
      row.live_agreement = agreements[*group];
    } else {
      row.evidence_source = EM_DASH;
      row.live_agreement = EM_DASH;
    }
    row.reason = c.reason();
    report.rows.push_back(std::move(row));
  }

  MachineStateDiscoverySummary& summary = report.summary;
  summary.total_candidates = static_cast<int>(report.rows.size());
  summary.accepted_candidates = static_cast<int>(
      std::count_if(report.rows.begin(), report.rows.end(), [](const auto& row) { return row.status == "ACCEPTED"; }));
  summary.rejected_candidates = summary.total_candidates - summary.accepted_candidates;
  summary.explicit_profile_bypass = bypass;
  if (bypass) {
    summary.overall_status = "Automatic discovery is bypassed by explicit profile state configuration.";
    summary.runtime_source = options.explicit_source_tags.empty()
                                 ? std::string("EXPLICIT PROFILE RULES")
                                 : "EXPLICIT: " + join(options.explicit_source_tags, ", ");
    return report;
  }
  summary.selected_running_tag = discovery.running_tag;
  summary.selected_ready_tag = discovery.ready_tag;
  if (discovery.ready_concept) summary.selected_ready_concept = upper(text(*discovery.ready_concept));
  summary.selected_stopped_tag = discovery.stopped_tag;
  summary.overall_status =
      discovery.reasons.empty() ? std::string("No suitable automatic state signal was found.") : join(discovery.reasons, " ");
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].tags.empty()) continue;
    summary.evidence_groups.push_back(groups[i].label + ": " + (groups[i].tags.size() >= 2 ? "GROUP" : "SINGLE") +
                                      "; members=" + join(groups[i].tags, ", ") + "; agreement=" + agreements[i]);
  }
  summary.runtime_source = "AUTOMATIC DISCOVERY";
  return report;
}

}  // namespace kelmora::monitoring
