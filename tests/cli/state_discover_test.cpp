// SPDX-License-Identifier: Apache-2.0
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_runner.hpp"

namespace {

using json = nlohmann::ordered_json;

using CliResult = kelmora::test::CliRun;

CliResult state_discover(const std::string& arguments) {
  return kelmora::test::run_cli("state-discover " + arguments);
}

}  // namespace

TEST(StateDiscoverCommand, SelectsGroupsFromAnImage) {
  const CliResult r = state_discover(std::string("--image ") + KELMORA_FIXTURES_DIR + "/state_line.json");
  ASSERT_EQ(r.code, 0) << r.err;
  const json d = json::parse(r.out);
  // Every field of the discovery and of each candidate, in record order.
  std::vector<std::string> keys;
  for (const auto& item : d.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"candidates", "running_tag", "ready_tag", "ready_concept", "stopped_tag",
                                            "running_tags", "ready_tags", "stopped_tags", "reasons", "monitor_tags"}));
  std::vector<std::string> fields;
  for (const auto& item : d["candidates"][0].items()) fields.push_back(item.key());
  EXPECT_EQ(fields, (std::vector<std::string>{"tag", "leaf_name", "data_type", "concept", "semantic_score",
                                              "relevance_score", "control_penalties", "score", "confidence",
                                              "accepted", "reasons"}));
  EXPECT_EQ(d["candidates"][0]["accepted"], true);
  EXPECT_EQ(d["running_tags"], (json{"Cell.Running", "Line1.Running"}));
  EXPECT_EQ(d["running_tag"], "Cell.Running");
  EXPECT_EQ(d["ready_tag"], "Cell.Idle");
  EXPECT_EQ(d["ready_concept"], "idle");
  EXPECT_EQ(d["stopped_tags"], (json{"Cell.Stopped"}));
  EXPECT_EQ(d["monitor_tags"], (json{"Cell.Running", "Line1.Running", "Cell.Idle", "Cell.Stopped"}));
  EXPECT_EQ(d["reasons"][0], "Selected equivalent whole-machine evidence group: Cell.Running, Line1.Running.");

  std::map<std::string, json> by_tag;
  for (const json& c : d["candidates"]) by_tag[c["tag"].get<std::string>()] = c;
  EXPECT_EQ(by_tag.size(), d["candidates"].size());
  EXPECT_EQ(by_tag["Running"]["reasons"].back(),
            "Excluded from equivalent evidence group because its scope is not whole-machine/cell/system.");
  EXPECT_EQ(by_tag["Program:MainProgram.Control.Running"]["control_penalties"],
            (json{"Command/control container: CONTROL"}));
  EXPECT_EQ(by_tag["HMI.RunPB"]["score"], 0);
  EXPECT_EQ(by_tag["SecondsSinceLastCycle"]["concept"], "cycle_age");
  EXPECT_EQ(by_tag["SecondsSinceLastCycle"]["confidence"], "medium");
  EXPECT_EQ(by_tag["Conveyor3.Running"]["accepted"], false);
  // Members follow their structure in walk order.
  const json& first = d["candidates"][0];
  EXPECT_EQ(first["tag"], "Cell.Running");
  EXPECT_EQ(d["candidates"][1]["tag"], "Cell.Idle");
}

TEST(StateDiscoverCommand, BadCommandLinesAndImages) {
  EXPECT_EQ(state_discover("").code, 2);
  EXPECT_EQ(state_discover("--bogus x").code, 2);
  const CliResult missing = state_discover("--image /nonexistent/image.json");
  EXPECT_EQ(missing.code, 4);
  EXPECT_FALSE(missing.err.empty());
  EXPECT_TRUE(missing.out.empty());
}
