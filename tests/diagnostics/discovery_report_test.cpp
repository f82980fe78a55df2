// SPDX-License-Identifier: Apache-2.0
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelmora/diagnostics/discovery_report.hpp"
#include "kelmora/diagnostics/fault_discovery_engine.hpp"
#include "nodes.hpp"

namespace kelmora::diagnostics {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> paths(const std::vector<DiagnosticDiscoveryRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.full_path);
  return out;
}

// A small plant discovered by the real engine, so the rows carry real reason texts.
class DiscoveryReportTest : public ::testing::Test {
 protected:
  std::vector<models::TagNode> forest = [] {
    std::vector<models::TagNode> roots;
    roots.push_back(test::root_tag("Machine_Fault"));                                // 100, machine driving
    roots.push_back(test::member("Cell2.FirstOut", "Door_Open", "BOOL", "CELL_T"));  // 100, first out
    roots.push_back(test::root_tag("Machine_OK"));                                   // 100, active low
    roots.push_back(test::root_tag("Conveyor1_Jam"));                                // 90, device
    roots.push_back(test::root_tag("Station100_Permissive", "INT"));                 // 75, manual
    return roots;
  }();
  DiagnosticDiscoveryReport report =
      build_diagnostic_discovery_report(FaultDiscoveryEngine().discover(forest));
};

TEST_F(DiscoveryReportTest, RendersRowsAndCounts) {
  ASSERT_EQ(report.rows().size(), 5U);
  const DiagnosticDiscoveryRow& first_out = report.rows()[0];
  EXPECT_EQ(first_out.full_path, "Cell2.FirstOut.Door_Open");
  EXPECT_EQ(first_out.category, "FIRST OUT");
  EXPECT_EQ(first_out.confidence, "HIGH");
  EXPECT_EQ(first_out.auto_monitor, "ELIGIBLE");
  EXPECT_EQ(first_out.incident_eligible, "YES");
  EXPECT_EQ(first_out.machine_fault_driving, "NO");
  EXPECT_EQ(first_out.parent_type, "CELL_T");
  EXPECT_EQ(report.rows()[2].polarity, "ACTIVE_LOW");

  const DiagnosticDiscoveryRow& permissive = report.rows()[4];
  EXPECT_EQ(permissive.auto_monitor, "MANUAL_ONLY");
  EXPECT_EQ(permissive.parent_type, "");
  EXPECT_EQ(permissive.searchable_text(),
            "75 medium permissive active_high unknown int manual_only no no  station100_permissive " +
                models::lower(permissive.reason));
  EXPECT_EQ(
      permissive.reason,
      "Contains \"PERMISSIVE\"; Diagnostic keyword appears in tag/member name; Abnormal-condition semantics "
      "use "
      "active-high polarity.; Whole-machine relevance is not established.; Automatic monitoring requires a "
      "BOOL signal.");

  const DiagnosticDiscoverySummary& s = report.summary();
  EXPECT_EQ(s.total, 5);
  EXPECT_EQ(s.high, 4);
  EXPECT_EQ(s.medium, 1);
  EXPECT_EQ(s.low, 0);
  EXPECT_EQ(s.automatically_monitored, 4);
  EXPECT_EQ(s.incident_eligible, 4);
  EXPECT_EQ(s.machine_fault_driving, 2);

  const DiagnosticDiscoveryReport empty = build_diagnostic_discovery_report({});
  EXPECT_EQ(empty.summary().total, 0);
  EXPECT_TRUE(empty.rows().empty());
  EXPECT_TRUE(empty.filter_rows().empty());
}

TEST_F(DiscoveryReportTest, FiltersByQueryAcrossEveryField) {
  struct Case {
    const char* query;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"",
       {"Cell2.FirstOut.Door_Open", "Machine_Fault", "Machine_OK", "Conveyor1_Jam", "Station100_Permissive"}},
      // The incident sentences mention the FAULTED state, so every eligible row matches.
      {"  FAULT ", {"Cell2.FirstOut.Door_Open", "Machine_Fault", "Machine_OK", "Conveyor1_Jam"}},
      {"first out", {"Cell2.FirstOut.Door_Open"}},
      {"first_out", {}},  // the category reads FIRST OUT, and no other field has it
      {"100", {"Cell2.FirstOut.Door_Open", "Machine_Fault", "Machine_OK", "Station100_Permissive"}},
      {"device/subsystem", {"Conveyor1_Jam"}},
      {"no match at all", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(paths(report.filter_rows({.query = c.query})), c.paths) << c.query;
}

TEST_F(DiscoveryReportTest, SelectorsAreTrimmedAndUpperCased) {
  EXPECT_THAT(paths(report.filter_rows({.polarity = "active_low"})), ElementsAre("Machine_OK"));
  EXPECT_EQ(report.filter_rows({.polarity = "  all "}).size(), 5U);
  EXPECT_EQ(report.filter_rows({.scope = ""}).size(), 5U);
  EXPECT_THAT(paths(report.filter_rows({.scope = "machine", .machine_fault_driving = "yes"})),
              ElementsAre("Machine_Fault", "Machine_OK"));
  EXPECT_THAT(paths(report.filter_rows({.auto_monitor = " manual_only"})),
              ElementsAre("Station100_Permissive"));
  EXPECT_TRUE(report.filter_rows({.auto_monitor = "REJECTED"}).empty());
  EXPECT_THAT(paths(report.filter_rows({.query = "jam", .incident_eligible = "YES"})),
              ElementsAre("Conveyor1_Jam"));
  EXPECT_TRUE(report.filter_rows({.query = "jam", .incident_eligible = "NO"}).empty());
}

}  // namespace
}  // namespace kelmora::diagnostics
