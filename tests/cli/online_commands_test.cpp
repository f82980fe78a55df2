// SPDX-License-Identifier: Apache-2.0
// kelmora-cli upload and read against a kelmora-plcsim process on loopback, as a user runs them.
#include <algorithm>
#include <filesystem>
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

#include "eip/status.hpp"
#include "kelmora/image/controller_image.hpp"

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

TEST_F(SimulatorProcess, ARefusedConnectionSaysWhatHappenedAndWhatToCheck) {
  // The demo's CPU sits in slot 0; nothing answers in slot 5.
  const CliResult r = cli("upload " + path_ + "/5");
  EXPECT_EQ(r.code, 3);  // the controller cannot be talked to
  EXPECT_EQ(r.out, "");
  const eip::StatusInfo* info =
      eip::find_extended_status(eip::status::CONNECTION_FAILURE, eip::extended::INVALID_LINK_ADDRESS);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(kelmora::test::unix_lines(r.err),
            "kelmora-cli upload: The controller refused the connection: Connection failure (extended status 0x0312: "
            "Invalid link address in the route path).\n"
            "  What happened: " + std::string(info->happened) + "\n"
            "  What to check: " + std::string(info->check) + "\n");
}

TEST_F(SimulatorProcess, UploadPrintsTheDemoMachinesSnapshot) {
  const CliResult r = cli("upload " + path_);
  ASSERT_EQ(r.code, 0) << r.err;
  const json doc = json::parse(r.out);
  // Written as it streams out, in the layout of the whole document dumped with an indent of 2.
  EXPECT_EQ(kelmora::test::unix_lines(r.out), doc.dump(2) + "\n");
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
  EXPECT_EQ(kelmora::test::unix_lines(with.out), json::parse(with.out).dump(2) + "\n");
  const json defs = json::parse(with.out)["definitions"];
  const auto offline = image.to_definitions();
  EXPECT_EQ(defs["tags"], offline.tags);
  EXPECT_EQ(defs["data_types"], offline.data_types);
}

TEST_F(SimulatorProcess, ReadPrintsTypedValuesWithTheirTypeAndFailsForABadTag) {
  CliResult r = cli("read " + path_ +
                    " Cycle_Count Cycle_Count.0 Machine_Faulted Last_Cycle_Time Fault_Word Alarm Guard_Status"
                    " FirstOut_Text No_Such_Tag");
  EXPECT_EQ(r.code, 1);
  std::istringstream lines(r.out);
  std::vector<json> results;
  for (std::string line; std::getline(lines, line);) results.push_back(json::parse(line));
  ASSERT_EQ(results.size(), 9u) << r.out;
  for (const json& line : results)
    EXPECT_EQ(line.size(), 5u) << line;  // tag, data_type, value, value_text, error
  const std::pair<const char*, json::value_t> typed[] = {
      {"DINT", json::value_t::number_integer}, {"BOOL", json::value_t::boolean},
      {"BOOL", json::value_t::boolean},        {"REAL", json::value_t::number_float},
      {"DINT[4]", json::value_t::array},       {"BOOL[64]", json::value_t::array},
      {"GUARD_STATUS_T", json::value_t::object}, {"STRING", json::value_t::string},
  };
  for (std::size_t i = 0; i < std::size(typed); ++i) {
    SCOPED_TRACE(results[i].dump());
    EXPECT_EQ(results[i]["error"], "");
    EXPECT_EQ(results[i]["data_type"], typed[i].first);
    const json::value_t kind = results[i]["value"].type() == json::value_t::number_unsigned
                                   ? json::value_t::number_integer
                                   : results[i]["value"].type();
    EXPECT_EQ(kind, typed[i].second);
    EXPECT_TRUE(results[i]["value_text"].is_string());
  }
  EXPECT_EQ(results[4]["value"].size(), 4u);
  EXPECT_EQ(results[5]["value"].size(), 64u);
  EXPECT_TRUE(results[5]["value"][0].is_boolean());
  EXPECT_EQ(results[2]["value_text"], results[2]["value"] == true ? "True" : "False");
  EXPECT_EQ(results[8]["tag"], "No_Such_Tag");
  EXPECT_TRUE(results[8]["value"].is_null());
  EXPECT_TRUE(results[8]["value_text"].is_null());
  EXPECT_TRUE(results[8]["data_type"].is_null());
  EXPECT_EQ(results[8]["error"], "Path destination unknown");
  EXPECT_THAT(r.err, HasSubstr("No_Such_Tag: Path destination unknown"));

  r = cli("read " + path_ + " Cycle_Count Cycle_Count.0 --no-upload");
  EXPECT_EQ(r.code, 0) << r.err;
  std::istringstream quick(r.out);
  std::string first, second;
  std::getline(quick, first);
  std::getline(quick, second);
  EXPECT_EQ(json::parse(first)["data_type"], "DINT");
  EXPECT_TRUE(json::parse(first)["value"].is_number_integer());
  EXPECT_EQ(json::parse(second)["data_type"], "BOOL");
}

// Upload progress: quiet off a terminal unless asked for; on one, a line rewritten in place.
TEST_F(SimulatorProcess, UploadProgressFitsWhereItIsShown) {
  CliResult r = cli("upload " + path_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = cli("upload " + path_ + " --progress");
  ASSERT_EQ(r.code, 0) << r.err;
  r.err = kelmora::test::unix_lines(r.err);
  EXPECT_THAT(r.err, ::testing::StartsWith("Uploading: "));
  EXPECT_THAT(r.err, ::testing::EndsWith(" data types read (100%)\n"));
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
  r = cli("upload " + path_ + " --progress --quiet");
  EXPECT_EQ(r.err, "");
#ifndef _WIN32
  // script(1) gives the program a terminal; its output is what the terminal received.
  const std::string out = ::testing::TempDir() + "/kelmora_tty_" + std::to_string(kelmora::test::process_id());
  for (const std::string quiet : {"", " --quiet"}) {
    SCOPED_TRACE(quiet);
    const std::string command = kelmora::test::built_program("kelmora-cli") + " upload " + path_ + quiet + " >/dev/null";
    ASSERT_EQ(kelmora::test::run_shell("script -qec '" + command + "' /dev/null >" + out + " </dev/null"), 0);
    const std::string terminal = kelmora::test::slurp(out);
    if (quiet.empty()) {
      EXPECT_THAT(terminal, ::testing::StartsWith("\rUploading: ")) << terminal;
      EXPECT_THAT(terminal, HasSubstr(" data types read (100%)")) << terminal;
      EXPECT_EQ(std::count(terminal.begin(), terminal.end(), '\n'), 1) << terminal;  // one line
    } else {
      EXPECT_EQ(terminal, "");
    }
  }
  std::remove(out.c_str());
#endif
}

// A run that reads every tag succeeds; one whose last read of a tag failed exits with 1.
TEST_F(SimulatorProcess, MonitorExitsWithOneWhenATagFailed) {
  const std::string logs = ::testing::TempDir() + "/kelmora_monitor_codes_" + std::to_string(kelmora::test::process_id());
  CliResult r = cli("monitor " + path_ + " Cycle_Count --poll 0.1 --seconds 2 --log-dir '" + logs + "'");
  EXPECT_EQ(r.code, 0) << r.err;
  r = cli("monitor " + path_ + " Cycle_Count No_Such_Tag --poll 0.1 --seconds 2 --log-dir '" + logs + "'");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("kelmora-cli monitor: the last read failed for No_Such_Tag."));
  std::filesystem::remove_all(logs);
}

TEST(OnlineCommands, BadPathsAndMissingArgumentsAreClearErrors) {
  CliResult r = cli("upload 10.0.0");
  EXPECT_EQ(r.code, 3);  // no controller can be reached there
  EXPECT_THAT(r.err, HasSubstr("expected an IPv4 address such as 192.168.1.10"));
  r = cli("read 127.0.0.1");
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("at least one TAG"));
  r = cli("upload '   '");
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("PLC path cannot be empty."));
}

TEST_F(SimulatorProcess, UploadLimitsCanBeSetAndNameThemselvesWhenHit) {
  struct Case {
    std::string arguments;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"upload " + path_ + " --max-tags 5", 3,
       "The controller lists more than 5 tags and programs, the most an upload accepts; the upload was given up."},
      {"upload " + path_ + " --max-types 1", 3, "more than 1 structure types, the most an upload accepts"},
      {"read " + path_ + " Machine_Faulted --max-tags 5", 3, "lists more than 5 tags and programs"},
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
