// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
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

#include "cli/cli_runner.hpp"
#include <sys/wait.h>
#include <unistd.h>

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
  // It never reached a controller: not a success.
  ASSERT_EQ(r.code, 3) << r.err;
  EXPECT_THAT(r.err, HasSubstr("kelmora-cli monitor: never connected to " + NO_CONTROLLER));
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

// Without --log-dir the poll log goes to the application folder's "logs", found as the desktop program
// finds it; with no variable to find it by, the command says so instead of writing where it was started.
TEST(MonitorCommand, TheDefaultLogFolderIsTheApplicationFoldersOrAClearError) {
  const auto appdata = scratch("appdata");
  std::filesystem::remove_all(appdata);
  const auto run_in = [&](const std::string& environment) {
    const auto out = scratch("env_out"), err = scratch("env_err");
    const int code = kelmora::test::run_shell("env -u LOCALAPPDATA -u HOME -u USERPROFILE " + environment + " " + CLI +
                                              " monitor " + NO_CONTROLLER + " A --poll 0.1 --seconds 0.3 >" +
                                              out.string() + " 2>" + err.string());
    CliResult r{code, slurp(out), slurp(err)};
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
  };
  const CliResult found = run_in("LOCALAPPDATA='" + appdata.string() + "' HOME=/nonexistent");
  ASSERT_EQ(found.code, 3) << found.err;
  const auto lines = lines_of(found.out);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back()["type"], "log_file");
  EXPECT_EQ(std::filesystem::path(lines.back()["path"].get<std::string>()).parent_path(), appdata / "Kelmora Ovrin" / "logs");

  const CliResult none = run_in("HOME=");
  EXPECT_EQ(none.code, 2);
  EXPECT_THAT(none.err, HasSubstr("none of LOCALAPPDATA, HOME and USERPROFILE is set"));
  EXPECT_THAT(none.err, HasSubstr("--log-dir DIR"));
  EXPECT_EQ(none.out, "");
  std::filesystem::remove_all(appdata);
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
      {"monitor " + NO_CONTROLLER + " A --poll 0.05", 2, "Poll interval must be at least 0.1 seconds."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const CliResult r = run(c.arguments);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(r.out, "");
  }
}

// kelmora-cli monitor as a child process with its output in files, so that a test can signal it.
class MonitorChild {
 public:
  // `file_limit`: the most bytes any file of the child may hold (a full disk), or 0 for no limit;
  // `output`: where standard output goes instead of `out` (its errors still go to `out`.err).
  MonitorChild(const std::vector<std::string>& arguments, const std::filesystem::path& out, rlim_t file_limit = 0,
               const char* output = nullptr) {
    pid_ = kelmora::test::spawn_cli(arguments, [&] {
      // With a file limit the output goes where the limit does not reach.
      const char* to = output != nullptr ? output : file_limit > 0 ? "/dev/null" : out.c_str();
      const int fd = ::open(to, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDOUT_FILENO);
      const int err_fd = ::open((out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err_fd, STDERR_FILENO);
      if (file_limit > 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead of killing
        const rlimit r{file_limit, file_limit};
        ::setrlimit(RLIMIT_FSIZE, &r);
      }
    });
  }
  ~MonitorChild() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit code once the child has ended by itself within `limit`, or -1 (also for a death by signal).
  int wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

TEST(MonitorCommand, SigtermAndSighupStopTheRunAsCtrlCDoes) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal_number));
    const auto logs = scratch("signal_logs");
    const auto out = scratch("signal_out");
    std::filesystem::remove_all(logs);
    MonitorChild child({"monitor", NO_CONTROLLER, "A", "--poll", "0.1", "--log-dir", logs.string()}, out);
    // The run has begun (and its handlers are in place) once it reports its first health.
    ASSERT_TRUE(eventually([&] { return slurp(out).find("\"connecting\"") != std::string::npos; }));
    ::kill(child.pid(), signal_number);
    // Stopped in order; it never reached a controller.
    ASSERT_EQ(child.wait(std::chrono::seconds(20)), 3) << slurp(out.string() + ".err");
    const auto lines = lines_of(slurp(out));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3]["state"], "stopping");
    EXPECT_EQ(lines[lines.size() - 2]["state"], "stopped");
    ASSERT_EQ(lines.back()["type"], "log_file");
    const std::filesystem::path log = lines.back()["path"].template get<std::string>();
    EXPECT_THAT(slurp(log), ::testing::StartsWith("timestamp,tag,"));
    std::filesystem::remove_all(logs);
    std::filesystem::remove(out);
    std::filesystem::remove(out.string() + ".err");
  }
}

// A fresh folder `dir` with an empty "logs" folder and the image `text` in it; returns the image's path.
std::filesystem::path image_with_logs(const std::filesystem::path& dir, const std::string& text) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "logs");
  const auto image = dir / "image.json";
  std::ofstream(image) << text;
  return image;
}

// A controller whose counter changes on every poll, so that every cycle adds a row.
const char* const COUNTING_IMAGE = R"({"identity": {"name": "Counting"},
    "controller_tags": [{"name": "Count", "type": "DINT"}],
    "behaviors": [{"tag": "Count", "kind": "counter", "step": 1, "period_s": 0.05}]})";

// The files in `dir`.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  return files;
}

TEST(MonitorCommand, APollLogThatCannotBeWrittenEndsTheRunWithExitStatusFourOnAWholeRow) {
  const auto dir = scratch("full_disk");
  const auto image = image_with_logs(dir, COUNTING_IMAGE);
  kelmora::test::SimulatorChild simulator(image.string());
  ASSERT_FALSE(simulator.path().empty());

  constexpr rlim_t LIMIT = 3000;
  MonitorChild child({"monitor", simulator.path(), "Count", "--poll", "0.1", "--log-dir", (dir / "logs").string()},
                     dir / "out", LIMIT);
  const int code = child.wait(std::chrono::seconds(60));
  const std::string err = slurp(dir / "out.err");
  EXPECT_EQ(code, 4) << err;
  EXPECT_THAT(err, HasSubstr("kelmora-cli monitor: the run stopped: Cannot write the poll log file "));
  EXPECT_THAT(err, HasSubstr("File too large."));

  const auto logs = files_in(dir / "logs");
  ASSERT_EQ(logs.size(), 1u);
  const std::string csv = slurp(logs.front());
  EXPECT_LE(csv.size(), LIMIT);
  EXPECT_GT(csv.size(), LIMIT - 200);
  EXPECT_TRUE(csv.ends_with("\r\n")) << csv.substr(csv.size() - 60);
  // Every row is whole: nine fields, the last of them (the error) empty for these GOOD rows.
  std::istringstream rows(csv);
  std::string row;
  std::getline(rows, row);
  while (std::getline(rows, row)) EXPECT_EQ(std::count(row.begin(), row.end(), ','), 8) << row;
  std::filesystem::remove_all(dir);
}

TEST(MonitorCommand, AnOutputThatCannotBeWrittenEndsTheRunAtOnceAndNamesThePollLog) {
  const auto dir = scratch("full_output");
  const auto image = image_with_logs(dir, COUNTING_IMAGE);
  kelmora::test::SimulatorChild simulator(image.string());
  ASSERT_FALSE(simulator.path().empty());

  // No --seconds: a run that went on writing into the full output would never end by itself.
  MonitorChild child({"monitor", simulator.path(), "Count", "--poll", "0.1", "--log-dir", (dir / "logs").string()},
                     dir / "out", 0, "/dev/full");
  const int code = child.wait(std::chrono::seconds(30));
  const std::string err = slurp(dir / "out.err");
  EXPECT_EQ(code, 4) << err;
  const auto logs = files_in(dir / "logs");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(err, "kelmora-cli monitor: the output could not be written (" + std::string(std::strerror(ENOSPC)) +
                     "), so the run stopped; every update until then is in the poll log " + logs.front().string() +
                     ".\n");
  EXPECT_THAT(slurp(logs.front()), ::testing::StartsWith("timestamp,tag,"));
  std::filesystem::remove_all(dir);
}

// A stop in the middle of a slow fragmented read abandons it: the run ends at once with its stopped
// line and exit status 0, and the poll log holds no row of the abandoned cycle.
TEST(MonitorCommand, AStopAbandonsASlowReadAtOnce) {
  const auto dir = scratch("slow_read");
  // 100,000 DINTs are 100 fragments, each answered after 200 ms: twenty seconds of reading.
  const auto image = image_with_logs(dir, R"({"identity": {"name": "Slow"},
    "controller_tags": [{"name": "Wide", "type": "DINT", "dims": [100000]}],
    "simulator": {"delay_ms": 200}})");
  kelmora::test::SimulatorChild simulator(image.string());
  ASSERT_FALSE(simulator.path().empty());

  struct Case {
    const char* name;
    std::vector<std::string> extra;  // arguments after the log folder
    bool signal;                     // SIGTERM once the read is under way
  };
  const std::vector<Case> cases = {{"--seconds 2", {"--seconds", "2"}, false}, {"SIGTERM", {}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "logs");
    const auto out = dir / "out";
    // The last case's output must not pass for this one's before the child has opened its own.
    std::filesystem::remove(out);
    std::vector<std::string> arguments = {"monitor", simulator.path(), "Wide", "--log-dir", (dir / "logs").string()};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    const auto started = std::chrono::steady_clock::now();
    MonitorChild child(arguments, out);
    auto stop_asked = started + std::chrono::seconds(2);
    if (c.signal) {
      // Connected means uploaded: the read of Wide is what runs now.
      ASSERT_TRUE(eventually([&] { return slurp(out).find("\"connected\"") != std::string::npos; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop_asked = std::chrono::steady_clock::now();
      ::kill(child.pid(), SIGTERM);
    }
    ASSERT_EQ(child.wait(std::chrono::seconds(30)), 0) << slurp(out.string() + ".err");
    const auto took = std::chrono::steady_clock::now() - stop_asked;
    // One second for the stop and the connection's own close, which after an abandoned read is only
    // the socket's.
    EXPECT_LT(took, std::chrono::seconds(1));
    const auto lines = lines_of(slurp(out));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], (json{{"type", "health"},
                                             {"state", "stopped"},
                                             {"message", "Monitoring stopped."},
                                             {"reconnect_attempt", 0}}));
    for (const auto& line : lines) EXPECT_NE(line["type"], "update") << line.dump();
    ASSERT_EQ(lines.back()["type"], "log_file");
    const std::filesystem::path log = lines.back()["path"].template get<std::string>();
    const std::string csv = slurp(log);
    // Only the header (a row would be a 300 KB list: only its start is shown).
    EXPECT_EQ(csv.substr(0, 300), "timestamp,tag,previous_value,current_value,changed,change_count,last_change,quality,error\r\n");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST(MonitorCommand, EachCycleReachesTheOutputAsTheCycleEnds) {
  const auto dir = scratch("live_cycles");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto image = dir / "three.json";
  std::ofstream(image) << R"({"identity": {"name": "Three"},
    "controller_tags": [{"name": "A", "type": "DINT", "value": 1}, {"name": "B", "type": "REAL", "value": 2.5},
                        {"name": "C", "type": "STRING", "value": "say \"hi\""}]})";
  kelmora::test::SimulatorChild simulator(image.string());
  ASSERT_FALSE(simulator.path().empty());

  // A long poll interval and a long run: the first cycle must be readable long before either ends.
  const auto out = dir / "out";
  MonitorChild child({"monitor", simulator.path(), "A", "B", "C", "--poll", "30", "--seconds", "120", "--log-dir",
                      (dir / "logs").string()},
                     out);
  const auto updates = [&] {
    std::vector<json> found;
    for (const json& line : lines_of(slurp(out)))
      if (line["type"] == "update") found.push_back(line);
    return found;
  };
  ASSERT_TRUE(eventually([&] { return updates().size() >= 3; }, std::chrono::seconds(20))) << slurp(out);
  EXPECT_EQ(child.wait(std::chrono::milliseconds(0)), -1) << "the output came only with the end of the run";
  const auto cycle = updates();
  ASSERT_EQ(cycle.size(), 3u);
  EXPECT_EQ(cycle[0]["tag"], "A");
  EXPECT_EQ(cycle[0]["value"], 1);
  EXPECT_EQ(cycle[1]["value"], 2.5);
  EXPECT_EQ(cycle[2]["value"], "say \"hi\"");
  for (const json& u : cycle) {
    EXPECT_EQ(u["quality"], "GOOD");
    EXPECT_EQ(u["previous_value"], "");
    EXPECT_EQ(u["changed"], true);
    EXPECT_EQ(u["timestamp"], cycle[0]["timestamp"]);
  }
  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.wait(std::chrono::seconds(20)), 0);
  EXPECT_EQ(lines_of(slurp(out)).back()["type"], "log_file");
  std::filesystem::remove_all(dir);
}

}  // namespace
