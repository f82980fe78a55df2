// SPDX-License-Identifier: Apache-2.0
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_runner.hpp"

namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;

const std::string CLI = kelmora::test::built_program("kelmora-cli");
// The worked examples of fault discovery, as a controller whose structures the tree builder expands.
const std::string IMAGE = std::string(KELMORA_FIXTURES_DIR) + "/diagnostic_line.json";

using kelmora::test::CliRun;
using kelmora::test::slurp;

CliRun run(const std::string& arguments) { return kelmora::test::run_cli(arguments); }

TEST(CliDiscover, ListsTheCandidatesOfAnImageInDiscoveryOrder) {
  const CliRun r = run("discover --image " + IMAGE);
  ASSERT_EQ(r.code, 0) << r.err;
  const json list = json::parse(r.out);
  using Row = std::tuple<std::string, std::string, int, std::string, std::string, bool>;
  std::vector<Row> got;
  for (const json& c : list) {
    got.emplace_back(c["full_path"], c["category"], c["score"], c["auto_monitor_eligibility"], c["scope"],
                     c["machine_fault_driving"]);
  }
  const std::vector<Row> want = {
      {"ACK_HMI.Fault", "fault", 100, "manual_only", "unknown", false},
      {"Cell2.FirstOut.Door_Open", "first_out", 100, "eligible", "unknown", false},
      {"Comm.Fault", "fault", 100, "manual_only", "communication", false},
      {"Config.Fault", "fault", 100, "manual_only", "configuration", false},
      {"Machine.Alarms.Fault", "fault", 100, "eligible", "machine", true},
      {"Machine_Fault", "fault", 100, "eligible", "machine", true},
      {"Machine_OK", "fault", 100, "eligible", "machine", true},
      {"No_Fault_Present", "fault", 100, "manual_only", "unknown", false},
      {"NoActiveFlt", "fault", 100, "eligible", "unknown", false},
      {"OP20.Fault", "fault", 100, "eligible", "process", false},
      {"Program:Faults.Motor_Running", "fault", 100, "eligible", "device", false},
      {"Timeout_Alarm", "alarm", 95, "eligible", "unknown", false},
      {"Conveyor1_Jam", "jam", 90, "eligible", "device", false},
      {"Jam_Detected", "jam", 85, "manual_only", "unknown", false},
      {"Station20.Interlocks.DoorClosed", "interlock", 85, "manual_only", "unknown", false},
  };
  EXPECT_EQ(got, want);

  std::vector<std::string> keys;
  for (const auto& item : list.at(0).items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"full_path", "data_type", "category", "confidence", "score", "reasons",
                                      "auto_monitor_eligibility", "eligibility_reasons", "polarity", "scope",
                                      "incident_eligible", "machine_fault_driving"}));
  EXPECT_EQ(list.at(8)["polarity"], "active_low");
  EXPECT_EQ(list.at(13)["data_type"], "INT");
}

TEST(CliEvaluate, ExplainsEachPathOnItsOwnLine) {
  const CliRun r =
      run("evaluate --image " + IMAGE + " Machine_OK NUM_FLT.CU 'FirstOut[3]' Status_Word.5 Missing.Tag");
  EXPECT_EQ(r.code, 1);
  std::vector<json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 5U);

  EXPECT_EQ(lines[0]["auto_monitor_eligibility"], "eligible");
  EXPECT_EQ(lines[0]["candidate"]["category"], "fault");
  EXPECT_EQ(lines[0]["reasons"].back(), "Trusted machine/process diagnostic may drive FAULTED state.");
  const std::vector<std::pair<std::string, std::string>> rejected = {
      {"NUM_FLT.CU", "Rockwell TIMER, COUNTER, or CONTROL internal member."},
      {"FirstOut[3]",
       "No supported diagnostic keyword or deliberately inheritable diagnostic context was found."},
      {"Status_Word.5", "Anonymous expanded DINT bit has no diagnostic name."},
  };
  for (std::size_t i = 0; i < rejected.size(); ++i) {
    const json& line = lines[i + 1];
    EXPECT_EQ(line["full_path"], rejected[i].first);
    EXPECT_EQ(line["auto_monitor_eligibility"], "rejected");
    EXPECT_EQ(line["reasons"], json::array({rejected[i].second}));
    EXPECT_TRUE(line["candidate"].is_null());
  }
  EXPECT_EQ(lines[4]["full_path"], "Missing.Tag");
  EXPECT_THAT(lines[4]["error"].get<std::string>(), HasSubstr("Missing.Tag"));
  EXPECT_THAT(r.err, HasSubstr("Missing.Tag"));
}

TEST(CliEvaluate, NeedsAPath) {
  const CliRun r = run("evaluate --image " + IMAGE);
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("PATH"));
}

}  // namespace
