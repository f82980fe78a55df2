#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "cli/cli_runner.hpp"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;

const std::string CLI = kelmora::test::built_program("kelmora-cli");
// Nothing listens here, so every attempt fails and the monitor keeps retrying.
const std::string NO_CONTROLLER = "127.77.0.1";

struct CliResult {
  int code;
  std::string out;
  std::string err;
};

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path scratch(const std::string& name) {
  return std::filesystem::path(::testing::TempDir()) / ("kelmora_monitor_cli_" + std::to_string(kelmora::test::process_id()) + "_" + name);
}

CliResult run(const std::string& arguments) {
  const auto out = scratch("out"), err = scratch("err");
  const int code = kelmora::test::run_shell(CLI + " " + arguments + " >" + out.string() + " 2>" + err.string());
  CliResult r{code, slurp(out), slurp(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

std::vector<json> lines_of(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(json::parse(line));
  return lines;
}

TEST(MonitorCommand, RunsForTheGivenTimeAndNamesItsLog) {
  const auto logs = scratch("logs");
  std::filesystem::remove_all(logs);
  const CliResult r = run("monitor " + NO_CONTROLLER + " Line.Fault 'Program:Main.Jam Detected' --poll 0.1 --seconds 0.8 --log-dir " +
                    logs.string());
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines.front(), (json{{"type", "health"},
                                 {"state", "connecting"},
                                 {"message", "Connecting read-only to " + NO_CONTROLLER + "..."},
                                 {"reconnect_attempt", 0}}));
  std::size_t bad = 0, errors = 0;
  for (const auto& line : lines) {
    if (line["type"] == "update") {
      EXPECT_EQ(line["quality"], "BAD");
      EXPECT_THAT(line["tag"].template get<std::string>(), ::testing::AnyOf("Line.Fault", "Program:Main.Jam Detected"));
      ++bad;
    }
    if (line["type"] == "error") ++errors;
  }
  EXPECT_GE(errors, 1u);
  EXPECT_EQ(bad, 2 * errors);  // one BAD update per tag and failure
  const json& last = lines.back();
  EXPECT_EQ(last["type"], "log_file");
  EXPECT_EQ(lines[lines.size() - 2]["state"], "stopped");
  EXPECT_EQ(lines[lines.size() - 3]["state"], "stopping");

  const std::filesystem::path log = last["path"].template get<std::string>();
  EXPECT_EQ(log.parent_path(), logs);
  const std::string csv = slurp(log);
  EXPECT_THAT(csv, ::testing::StartsWith(
                       "timestamp,tag,previous_value,current_value,changed,change_count,last_change,quality,error\r\n"));
  std::size_t rows = 0;
  for (std::size_t at = csv.find("\r\n"); at != std::string::npos; at = csv.find("\r\n", at + 2)) ++rows;
  EXPECT_EQ(rows, 1 + bad);
  std::filesystem::remove_all(logs);
}

TEST(MonitorCommand, RefusesBadCommandLines) {
  struct Case {
    std::string arguments;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"monitor", 2, "a controller PATH is required"},
      {"monitor " + NO_CONTROLLER, 2, "at least one TAG is required"},
      {"monitor " + NO_CONTROLLER + " A --seconds -1", 2, "--seconds needs a positive number of seconds"},
      {"monitor " + NO_CONTROLLER + " A --poll fast", 2, "--poll needs a positive number of seconds"},
      {"monitor " + NO_CONTROLLER + " A --poll 0.05", 1, "Poll interval must be at least 0.1 seconds."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const CliResult r = run(c.arguments);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
