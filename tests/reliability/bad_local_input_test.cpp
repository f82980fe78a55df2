// SPDX-License-Identifier: Apache-2.0
// Bad local input and a hostile disk: corrupt or truncated profiles, folders that cannot be written,
// a full disk while a profile or the poll log is written. Clear errors, nothing half-written, the
// log kept up to the failure. Tests run as root, where permission bits stop nothing: a folder "under"
// a regular file and a file-size limit (RLIMIT_FSIZE, in a child process) stand in for them.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelmora/plc/json_connection.hpp"
#include "kelmora/plc/read_only_monitor.hpp"
#include "kelmora/profiles/profile_store.hpp"
#include "reliability/monitor_harness.hpp"

namespace kelmora::reliability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using profiles::MachineProfile;
using profiles::ProfileError;
using profiles::ProfileStore;

class BadLocalInput : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("kelmora-bad-input-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

MachineProfile press(std::size_t tags = 3) {
  MachineProfile p{.name = "Press 4", .plc_path = "10.0.0.4/0", .poll_seconds = 0.5, .tags = {}};
  for (std::size_t i = 0; i < tags; ++i) p.tags.push_back("Station" + std::to_string(i) + ".Fault");
  p.running_tag = "Line.Running";
  return p;
}

// Runs `body` in a child process whose files may not grow past `limit` bytes (a full disk); the
// child's text comes back through a pipe.
std::string in_child_with_file_limit(rlim_t limit, const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead of killing us
    const rlimit r{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &r);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("uncaught: ") + e.what();
    }
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::close(pipe_fds[1]);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child died with signal " + std::to_string(WTERMSIG(status));
  return text;
}

TEST_F(BadLocalInput, CorruptAndTruncatedProfilesAreRefusedByNameAndHarmNoOther) {
  ProfileStore store(root_);
  MachineProfile good = press();
  store.save(good);
  MachineProfile other{.name = "Other", .plc_path = "10.0.0.5", .poll_seconds = 1.0, .tags = {"A"}};
  store.save(other);
  const std::string whole = read_file(root_ / "Press 4.json");
  // Every way the file can have been cut off, and some ways it can have been mangled.
  std::vector<std::string> broken;
  for (std::size_t cut = 0; cut < whole.size(); cut += 7) broken.push_back(whole.substr(0, cut));
  broken.push_back(std::string("\xEF\xBB\xBF") + whole);
  broken.push_back(std::string(whole.size(), '\0'));
  broken.push_back("[1, 2, 3]");
  broken.push_back("{\"name\": \"Press 4\", \"plc_path\": 7, \"poll_seconds\": 0.5, \"tags\": []}");
  broken.push_back("{\"name\": \"Press 4\", \"plc_path\": \"x\", \"poll_seconds\": 0.5, \"tags\": [\"\xFF\xFE\"]}");
  for (const std::string& bytes : broken) {
    SCOPED_TRACE(::testing::PrintToString(bytes.substr(0, 60)));
    std::ofstream(root_ / "Press 4.json", std::ios::binary | std::ios::trunc) << bytes;
    try {
      store.load("Press 4");
      ADD_FAILURE() << "a broken profile loaded";
    } catch (const ProfileError& e) {
      EXPECT_NE(std::string(e.what()).find("Press 4.json"), std::string::npos) << e.what();
    }
    EXPECT_EQ(store.list_names(), (std::vector<std::string>{"Other", "Press 4"}));
    EXPECT_EQ(store.load("Other"), other);
  }
}

TEST_F(BadLocalInput, AProfileFolderThatCannotBeWrittenGivesAClearErrorAndKeepsTheOldFile) {
  // A folder path that runs through a regular file can never be created.
  std::ofstream(root_ / "plain-file") << "x";
  try {
    ProfileStore impossible(root_ / "plain-file" / "profiles");
    ADD_FAILURE() << "a store under a regular file was created";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("plain-file"), std::string::npos) << e.what();
  }

  // The folder disappears behind an open store and a file takes its place.
  const fs::path dir = root_ / "profiles";
  ProfileStore store(dir);
  MachineProfile p = press();
  store.save(p);
  const std::string before = read_file(dir / "Press 4.json");
  fs::rename(dir, root_ / "moved");
  std::ofstream(dir) << "not a folder";
  MachineProfile changed = press(5);
  EXPECT_THROW(store.save(changed), ProfileError);
  EXPECT_EQ(read_file(root_ / "moved" / "Press 4.json"), before);
  EXPECT_EQ(read_file(dir), "not a folder");
}

TEST_F(BadLocalInput, AFullDiskWhileSavingAProfileLeavesTheSavedOneWhole) {
  ProfileStore store(root_);
  MachineProfile p = press();
  store.save(p);
  const std::string before = read_file(root_ / "Press 4.json");
  // The new version is far bigger than the disk has room for.
  const std::string result = in_child_with_file_limit(before.size() + 64, [&]() -> std::string {
    MachineProfile bigger = press(2000);
    try {
      store.save(bigger);
      return "saved";
    } catch (const ProfileError& e) {
      return std::string("error: ") + e.what();
    }
  });
  EXPECT_EQ(result.rfind("error: ", 0), 0u) << result;
  EXPECT_EQ(read_file(root_ / "Press 4.json"), before);
  EXPECT_EQ(store.load("Press 4"), p);
  // No temporary file is left behind.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"Press 4.json"}));
}

// A controller whose every tag changes on every read, so that each cycle adds rows to the log.
plc::DriverFactory changing_values() {
  class Changing final : public plc::JsonConnection {
   public:
    std::optional<nlohmann::ordered_json> json_info() override { return std::nullopt; }
    std::optional<nlohmann::ordered_json> json_tags() override { return std::nullopt; }
    std::optional<nlohmann::ordered_json> json_data_types() override { return std::nullopt; }
    void read_batch(const std::vector<std::string>& names, plc::ReadResults& results) override {
      ++n_;
      results.assign(names.size(), plc::ReadResult{plc::Value(std::string(40, 'v') + std::to_string(n_))});
    }
    void close() override {}

   private:
    long n_ = 0;
  };
  return [](const std::string&, const plc::ConnectOptions&) -> std::unique_ptr<plc::ClientConnection> {
    return std::make_unique<Changing>();
  };
}

TEST_F(BadLocalInput, ALogFolderThatCannotBeCreatedEndsTheRunWithItsMessage) {
  std::ofstream(root_ / "plain-file") << "x";
  auto rec = std::make_shared<Recorder>();
  plc::MonitorOptions o = monitor_options(rec, "127.0.0.1", {"A"}, root_ / "plain-file" / "logs", 100ms);
  o.driver_factory = changing_values();
  plc::ReadOnlyMonitor monitor(o);
  monitor.start();
  ASSERT_TRUE(rec->wait_for([](Recorder& r) {
    return !r.healths.empty() && r.healths.back().state == plc::ConnectionState::STOPPED;
  }));
  std::lock_guard lock(rec->mutex);
  ASSERT_EQ(rec->errors.size(), 1u);
  EXPECT_NE(rec->errors.front().find("plain-file"), std::string::npos) << rec->errors.front();
  EXPECT_EQ(rec->healths.back().message, "Monitoring stopped.");
}

TEST_F(BadLocalInput, AFullDiskWhileLoggingKeepsEveryRowWrittenBeforeTheFailure) {
  const fs::path logs = root_ / "logs";
  constexpr rlim_t LIMIT = 6000;
  // The child reports the error it saw, then the rows it logged, one per line.
  const std::string result = in_child_with_file_limit(LIMIT, [&]() -> std::string {
    auto rec = std::make_shared<Recorder>();
    plc::MonitorOptions o = monitor_options(rec, "127.0.0.1", {"A", "B", "C"}, logs, 100ms);
    o.driver_factory = changing_values();
    plc::ReadOnlyMonitor monitor(o);
    monitor.start();
    if (!rec->wait_for([](Recorder& r) { return !r.healths.empty() && r.healths.back().state == plc::ConnectionState::STOPPED; },
                       20s))
      return "the run did not end";
    std::lock_guard lock(rec->mutex);
    std::string out = (rec->errors.empty() ? std::string("no error") : rec->errors.front()) + "\n";
    for (const auto& u : rec->updates)
      if (u.changed || u.quality == plc::Quality::BAD) out += u.timestamp + "," + u.tag + "\n";
    return out;
  });
  const std::string error = result.substr(0, result.find('\n'));
  EXPECT_NE(error.find("Cannot write the poll log file"), std::string::npos) << result;

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(logs)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string text = read_file(files.front());
  // Every whole row up to the full disk reached it, and the torn row after them was cut off again.
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text.ends_with("\r\n")) << text.substr(text.size() - std::min<std::size_t>(text.size(), 80));
  EXPECT_LE(text.size(), LIMIT);
  EXPECT_GT(text.size(), LIMIT - 160);  // no more than the torn row is missing (a row is about 150 bytes)
  const auto rows = parse_csv(text);
  ASSERT_TRUE(rows.has_value());
  ASSERT_GT(rows->size(), 5u);
  // The complete rows are the first updates in order, each one whole.
  std::vector<std::string> reported;
  std::size_t at = result.find('\n') + 1;
  while (at < result.size()) {
    const std::size_t end = result.find('\n', at);
    reported.push_back(result.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(reported.size(), rows->size() - 1);
  for (std::size_t i = 1; i < rows->size(); ++i) {
    ASSERT_EQ((*rows)[i].size(), 9u) << "row " << i;
    EXPECT_EQ((*rows)[i][0] + "," + (*rows)[i][1], reported[i - 1]) << "row " << i;
  }
}

}  // namespace
}  // namespace kelmora::reliability
