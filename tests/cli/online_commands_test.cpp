// kelmora-cli upload and read against a kelmora-plcsim process on loopback, as a user runs them.
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image/controller_image.hpp"

#include "cli/cli_runner.hpp"

namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;

const std::string DEMO = std::string(KELMORA_SOURCE_DIR) + "/examples/demo-plant/line3_press.json";

using CliResult = kelmora::test::CliRun;
using kelmora::test::slurp;

CliResult cli(const std::string& arguments) { return kelmora::test::run_cli(arguments); }

// The simulator as a child process on a free loopback port; stopped with the fixture.
class SimulatorProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    simulator_ = std::make_unique<kelmora::test::SimulatorChild>(DEMO);
    path_ = simulator_->path();
    ASSERT_FALSE(path_.empty()) << "the simulator did not start";
  }
  void TearDown() override { simulator_.reset(); }
  std::unique_ptr<kelmora::test::SimulatorChild> simulator_;
  std::string path_;
};

TEST_F(SimulatorProcess, UploadPrintsTheDemoMachinesSnapshot) {
  const CliResult r = cli("upload " + path_);
  ASSERT_EQ(r.code, 0) << r.err;
  const json doc = json::parse(r.out);
  // Written as it streams out, in the layout of the whole document dumped with an indent of 2.
  EXPECT_EQ(r.out, doc.dump(2) + "\n");
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "information", "tags", "node_count", "diagnostics"}));
  EXPECT_EQ(doc["path"], path_);

  const auto image = kelmora::image::ControllerImage::load_file(DEMO);
  EXPECT_EQ(doc["information"]["name"], image.identity().name);
  EXPECT_EQ(doc["information"]["product_name"], image.identity().product_name);
  EXPECT_EQ(doc["tags"].size(), image.tags().size());
  EXPECT_GT(doc["node_count"].get<std::size_t>(), image.tags().size());
  ASSERT_FALSE(doc["diagnostics"].empty());
  EXPECT_TRUE(doc["diagnostics"][0].contains("full_path"));
  for (std::size_t i = 1; i < doc["tags"].size(); ++i) {
    std::string a = doc["tags"][i - 1]["name"], b = doc["tags"][i]["name"];
    for (auto* s : {&a, &b})
      for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_LE(a, b);
  }

  const CliResult with = cli("upload " + path_ + " --definitions");
  ASSERT_EQ(with.code, 0) << with.err;
  EXPECT_EQ(with.out, json::parse(with.out).dump(2) + "\n");
  const json defs = json::parse(with.out)["definitions"];
  const auto offline = image.to_definitions();
  EXPECT_EQ(defs["tags"], offline.tags);
  EXPECT_EQ(defs["data_types"], offline.data_types);
}

TEST_F(SimulatorProcess, ReadPrintsOneLinePerResultAndFailsForABadTag) {
  const auto image = kelmora::image::ControllerImage::load_file(DEMO);
  std::string dint;
  for (const auto& t : image.tags())
    if (t.type->name == "DINT" && t.dims.empty()) dint = t.full_name();
  ASSERT_FALSE(dint.empty());

  CliResult r = cli("read " + path_ + " '" + dint + "' '" + dint + ".0' No_Such_Tag");
  EXPECT_EQ(r.code, 1);
  std::istringstream lines(r.out);
  std::vector<json> results;
  for (std::string line; std::getline(lines, line);) results.push_back(json::parse(line));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["tag"], dint);
  EXPECT_EQ(results[0]["error"], "");
  EXPECT_THAT(results[1]["value"].get<std::string>(), ::testing::AnyOf("True", "False"));
  EXPECT_EQ(results[2]["value"], "None");
  EXPECT_EQ(results[2]["error"], "Path destination unknown");
  EXPECT_THAT(r.err, HasSubstr("No_Such_Tag: Path destination unknown"));

  r = cli("read " + path_ + " '" + dint + "' --no-upload");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"tag\":\"" + dint + "\""));
}

TEST(OnlineCommands, BadPathsAndMissingArgumentsAreClearErrors) {
  CliResult r = cli("upload 10.0.0");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("expected an IPv4 address such as 192.168.1.10"));
  r = cli("read 127.0.0.1");
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("at least one TAG"));
  r = cli("upload '   '");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("PLC path cannot be empty."));
}

TEST_F(SimulatorProcess, UploadLimitsCanBeSetAndNameThemselvesWhenHit) {
  struct Case {
    std::string arguments;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"upload " + path_ + " --max-tags 5", 1,
       "The controller lists more than 5 tags and programs, the most an upload accepts; the upload was given up."},
      {"upload " + path_ + " --max-types 1", 1, "more than 1 structure types, the most an upload accepts"},
      {"read " + path_ + " Machine_Faulted --max-tags 5", 1, "lists more than 5 tags and programs"},
      {"upload " + path_ + " --max-tags 0", 2, "--max-tags needs a positive whole number, not '0'"},
      {"upload " + path_ + " --upload-seconds soon", 2, "--upload-seconds needs a positive number of seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const CliResult r = cli(c.arguments);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  const CliResult roomy = cli("upload " + path_ + " --max-tags 100000 --max-types 500 --upload-seconds 60");
  EXPECT_EQ(roomy.code, 0) << roomy.err;
}

}  // namespace
