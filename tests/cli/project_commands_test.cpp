// SPDX-License-Identifier: Apache-2.0
// The offline commands on a project file: the same answers as on the equivalent image, with descriptions.
#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_runner.hpp"

namespace kelmora::test {
namespace {

using json = nlohmann::ordered_json;

const std::string PROJECT = std::string(KELMORA_FIXTURES_DIR) + "/project_cell.L5X";
const std::string IMAGE = std::string(KELMORA_FIXTURES_DIR) + "/project_cell.json";

TEST(ProjectCommands, DiscoverFindsTheImagesCandidatesAndShowsDescriptions) {
  const CliRun image = run_cli("discover --image " + IMAGE);
  const CliRun project = run_cli("discover --l5x " + PROJECT);
  ASSERT_EQ(image.code, 0) << image.err;
  ASSERT_EQ(project.code, 0) << project.err;
  EXPECT_NE(project.err.find("<Tag Name=\"Spare_Words\"> is left out"), std::string::npos) << project.err;
  json from_project = json::parse(project.out);
  const json from_image = json::parse(image.out);
  ASSERT_FALSE(from_image.empty());
  std::map<std::string, std::string> descriptions;
  for (json& candidate : from_project) {
    if (candidate.contains("description")) descriptions[candidate["full_path"]] = candidate["description"];
    candidate.erase("description");
  }
  EXPECT_EQ(from_project, from_image);
  EXPECT_EQ(descriptions["Machine_Fault"], "Any fault stops the cell");
  EXPECT_EQ(descriptions["Motor1.Faulted"], "Drive fault");
}

TEST(ProjectCommands, TreeLinesCarryDescriptionsAndStateDiscoveryAgrees) {
  const CliRun tree = run_cli("tree --l5x " + PROJECT);
  ASSERT_EQ(tree.code, 0) << tree.err;
  EXPECT_NE(tree.out.find("\"full_path\":\"Motor1.Run\"") , std::string::npos);
  bool described = false;
  std::istringstream lines(tree.out);
  for (std::string line; std::getline(lines, line);) {
    const json node = json::parse(line);
    if (node["full_path"] == "Infeed_Jam") {
      described = true;
      EXPECT_EQ(node["description"], "Infeed jammed: photo-eye blocked");
      EXPECT_EQ(node["metadata"]["alias_for"], "Local:1:I.Data.3");
    }
  }
  EXPECT_TRUE(described);
  EXPECT_EQ(run_cli("state-discover --l5x " + PROJECT).out, run_cli("state-discover --image " + IMAGE).out);
}

TEST(ProjectCommands, OneSourceOnlyAndReadableErrors) {
  const CliRun both = run_cli("summary --image " + IMAGE + " --l5x " + PROJECT);
  EXPECT_EQ(both.code, 2);
  EXPECT_NE(both.err.find("give either --image FILE or --l5x FILE, not both."), std::string::npos) << both.err;
  const CliRun foreign = run_cli("summary --l5x " + IMAGE);
  EXPECT_EQ(foreign.code, 4);
  EXPECT_NE(foreign.err.find(IMAGE + ": not an L5X project export: the file holds no XML element."), std::string::npos) << foreign.err;
}

// What a project leaves out never fails the command: summary counts it and lists it on request.
TEST(ProjectCommands, SummaryCountsWhatWasLeftOutAndListsItOnRequest) {
  const std::string trouble = std::string(KELMORA_FIXTURES_DIR) + "/project_trouble.L5X";
  const CliRun counted = run_cli("summary --l5x " + trouble);
  ASSERT_EQ(counted.code, 0) << counted.err;
  EXPECT_EQ(counted.err, "");
  EXPECT_NE(counted.out.find("Controller: Press_9 (5069-L320ER, revision 35.11, serial 9, slot 0)\n"), std::string::npos)
      << counted.out;
  EXPECT_NE(counted.out.find("Left out of the project: 11 (list them with --warnings)\n"), std::string::npos) << counted.out;
  EXPECT_NE(counted.out.find("Tags without members (the file shows none for their type): 1\n"), std::string::npos);
  EXPECT_EQ(counted.out.find("Left out:\n"), std::string::npos);

  const CliRun listed = run_cli("summary --l5x " + trouble + " --warnings");
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("Left out of the project: 11\n"), std::string::npos) << listed.out;
  const std::size_t list = listed.out.find("Left out:\n");
  ASSERT_NE(list, std::string::npos) << listed.out;
  const std::string lines = listed.out.substr(list);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 12);
  EXPECT_NE(lines.find("\n  line 94: <Tag Name=\"History\"> is left out: it has the Dimensions \"1e3\", which are not whole "
                       "numbers\n"), std::string::npos) << lines;

  EXPECT_EQ(run_cli("summary --image " + IMAGE + " --warnings").code, 2);

  const std::string partial = ::testing::TempDir() + "/partial_udt.L5X";
  std::ofstream(partial) << "<?xml version=\"1.0\"?>\n<RSLogix5000Content TargetName=\"MY_UDT\" TargetType=\"DataType\">\n"
                            "<Controller Use=\"Context\" Name=\"Mixer_4\">\n<DataTypes><DataType Name=\"MY_UDT\"><Members>"
                            "<Member Name=\"A\" DataType=\"DINT\"/></Members></DataType></DataTypes>\n</Controller>\n"
                            "</RSLogix5000Content>\n";
  const CliRun part = run_cli("summary --l5x " + partial);
  ASSERT_EQ(part.code, 0) << part.err;
  EXPECT_EQ(part.out.substr(0, part.out.find('\n')), "Partial export: data type MY_UDT (no controller)");
  EXPECT_NE(part.out.find("\nStructure types in the export: 1 (MY_UDT)\n"), std::string::npos) << part.out;
}

}  // namespace
}  // namespace kelmora::test
