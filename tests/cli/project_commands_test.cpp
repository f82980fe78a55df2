// The offline commands on a project file: the same answers as on the equivalent image, with descriptions.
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
  EXPECT_NE(project.err.find("<Tag Name=\"Report_Msg\"> is left out"), std::string::npos) << project.err;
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

}  // namespace
}  // namespace kelmora::test
