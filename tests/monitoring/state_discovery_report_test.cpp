// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "kelmora/monitoring/state_discovery_report.hpp"
#include "tree_fixture.hpp"

using kelmora::monitoring::build_machine_state_discovery_report;
using kelmora::monitoring::MachineStateCandidateRow;
using kelmora::monitoring::MachineStateDiscovery;
using kelmora::monitoring::MachineStateDiscoveryEngine;
using kelmora::monitoring::MachineStateDiscoveryReport;
using kelmora::monitoring::QualityMap;
using kelmora::monitoring::ValueMap;
using kelmora::testing::forest;

namespace {

using Strings = std::vector<std::string>;
const std::string EM_DASH = "\u2014";

const MachineStateCandidateRow& row(const MachineStateDiscoveryReport& r, const std::string& tag) {
  for (const auto& x : r.rows)
    if (x.full_path == tag) return x;
  throw std::runtime_error("no row " + tag);
}

}  // namespace

TEST(MachineStateDiscoveryReport, BeforeFirstSnapshot) {
  const auto r = build_machine_state_discovery_report(MachineStateDiscovery{}, {.explicit_profile_bypass = false});
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.summary.total_candidates, 0);
  EXPECT_EQ(r.summary.overall_status, "No suitable automatic state signal was found.");
  EXPECT_TRUE(r.summary.evidence_groups.empty());
  EXPECT_EQ(r.summary.runtime_source, "AUTOMATIC DISCOVERY");
}

TEST(MachineStateDiscoveryReport, AutomaticRowsAndGroups) {
  const MachineStateDiscovery d =
      MachineStateDiscoveryEngine().discover(forest({"Cell.Running", "Line1.Running", "Cell.Ready", "Cmd.Running"}));
  struct Case {
    const char* label;
    ValueMap values;
    QualityMap quality;
    std::string running;  // agreement of the running group
    std::string ready;    // agreement of the ready single
  };
  const std::vector<Case> cases = {
      {"all true", {{"Cell.Running", true}, {"Line1.Running", true}, {"Cell.Ready", false}},
       {{"Cell.Running", kelmora::plc::Quality::GOOD}, {"Line1.Running", kelmora::plc::Quality::GOOD}, {"Cell.Ready", kelmora::plc::Quality::GOOD}}, "ACTIVE", "INACTIVE"},
      {"true and false", {{"Cell.Running", true}, {"Line1.Running", false}, {"Cell.Ready", true}},
       {{"Cell.Running", kelmora::plc::Quality::GOOD}, {"Line1.Running", kelmora::plc::Quality::GOOD}, {"Cell.Ready", kelmora::plc::Quality::GOOD}}, "DISAGREE", "ACTIVE"},
      {"all false, ready not polled", {{"Cell.Running", false}, {"Line1.Running", false}},
       {{"Cell.Running", kelmora::plc::Quality::GOOD}, {"Line1.Running", kelmora::plc::Quality::GOOD}}, "INACTIVE", "INSUFFICIENT"},
      {"member BAD", {{"Cell.Running", true}, {"Line1.Running", true}},
       {{"Cell.Running", kelmora::plc::Quality::GOOD}, {"Line1.Running", kelmora::plc::Quality::BAD}}, "INSUFFICIENT", "INSUFFICIENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = build_machine_state_discovery_report(
        d, {.explicit_profile_bypass = false, .values = &c.values, .quality = &c.quality});
    EXPECT_EQ(row(r, "Cell.Running").evidence_source, "GROUP");
    EXPECT_EQ(row(r, "Line1.Running").live_agreement, c.running);
    EXPECT_EQ(row(r, "Cell.Ready").evidence_source, "SINGLE");
    EXPECT_EQ(row(r, "Cell.Ready").live_agreement, c.ready);
    EXPECT_EQ(row(r, "Cmd.Running").evidence_source, EM_DASH);
    EXPECT_EQ(row(r, "Cmd.Running").live_agreement, EM_DASH);
    EXPECT_EQ(r.summary.evidence_groups,
              (Strings{"RUNNING: GROUP; members=Cell.Running, Line1.Running; agreement=" + c.running,
                       "READY: SINGLE; members=Cell.Ready; agreement=" + c.ready}));
  }
  const auto no_live = build_machine_state_discovery_report(d, {.explicit_profile_bypass = false});
  EXPECT_EQ(row(no_live, "Cell.Ready").live_agreement, "NO LIVE DATA");
  EXPECT_EQ(no_live.summary.overall_status, d.reasons[0] + " " + d.reasons[1] + " " + d.reasons[2]);
  EXPECT_EQ(no_live.summary.selected_running_tag, "Cell.Running");
  EXPECT_EQ(no_live.summary.selected_ready_concept, "READY");
  EXPECT_EQ(no_live.summary.selected_stopped_tag, std::nullopt);
  EXPECT_EQ(no_live.summary.total_candidates, 4);
  EXPECT_EQ(no_live.summary.accepted_candidates, 3);
  EXPECT_EQ(no_live.summary.rejected_candidates, 1);

  const MachineStateCandidateRow& cmd = row(no_live, "Cmd.Running");
  EXPECT_EQ(cmd.concept_, "RUNNING");
  EXPECT_EQ(cmd.confidence, "LOW");
  EXPECT_EQ(cmd.status, "REJECTED");
  EXPECT_EQ(cmd.control_penalties, "Parent control/noise context: CMD");
  EXPECT_EQ(cmd.final_score, 55);
  EXPECT_EQ(cmd.searchable_text(),
            "cmd.running running running bool 95 0 parent control/noise context: cmd 55 low rejected " + EM_DASH + " " +
                EM_DASH + " " + kelmora::models::lower(cmd.reason));
}

TEST(MachineStateDiscoveryReport, ExplicitBypass) {
  const MachineStateDiscovery d = MachineStateDiscoveryEngine().discover(forest({"Cell.Running", "Cmd.Running"}));
  const ValueMap values = {{"Cell.Running", true}};
  const QualityMap quality = {{"Cell.Running", kelmora::plc::Quality::GOOD}};
  const auto r = build_machine_state_discovery_report(d, {.explicit_profile_bypass = true,
                                                          .explicit_source_tags = {"Line_Running"},
                                                          .values = &values,
                                                          .quality = &quality});
  EXPECT_TRUE(r.summary.explicit_profile_bypass);
  EXPECT_EQ(r.summary.runtime_source, "EXPLICIT: Line_Running");
  EXPECT_EQ(r.summary.overall_status, "Automatic discovery is bypassed by explicit profile state configuration.");
  EXPECT_FALSE(r.summary.selected_running_tag || r.summary.selected_ready_tag || r.summary.selected_ready_concept ||
               r.summary.selected_stopped_tag);
  EXPECT_TRUE(r.summary.evidence_groups.empty());
  EXPECT_EQ(row(r, "Cell.Running").evidence_source, "BYPASSED");
  EXPECT_EQ(row(r, "Cell.Running").live_agreement, "NOT USED");
  EXPECT_EQ(row(r, "Cell.Running").status, "ACCEPTED");  // the discovery's own decision is kept
  EXPECT_EQ(row(r, "Cmd.Running").evidence_source, EM_DASH);
  EXPECT_EQ(row(r, "Cmd.Running").live_agreement, EM_DASH);

  const auto rules_only = build_machine_state_discovery_report(d, {.explicit_profile_bypass = true});
  EXPECT_EQ(rules_only.summary.runtime_source, "EXPLICIT PROFILE RULES");
}

TEST(MachineStateDiscoveryReport, FilterRows) {
  const MachineStateDiscovery d =
      MachineStateDiscoveryEngine().discover(forest({"Cell.Running", "Cmd.Running", "HMI.RunPB", "Cell.Ready"}));
  const auto r = build_machine_state_discovery_report(d, {.explicit_profile_bypass = false});
  const auto paths = [](const std::vector<MachineStateCandidateRow>& rows) {
    Strings out;
    for (const auto& x : rows) out.push_back(x.full_path);
    return out;
  };
  EXPECT_EQ(paths(r.filter_rows("  CmD ")), (Strings{"Cmd.Running"}));
  EXPECT_EQ(paths(r.filter_rows("   ")), (Strings{"Cell.Running", "Cmd.Running", "HMI.RunPB", "Cell.Ready"}));
  EXPECT_EQ(paths(r.filter_rows("control semantics")), (Strings{"HMI.RunPB"}));
  EXPECT_EQ(paths(r.filter_rows("accepted")), (Strings{"Cell.Running", "Cell.Ready"}));
  EXPECT_TRUE(r.filter_rows("nothing like this").empty());
}
