// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli_runner.hpp"
#include "ui/demo_plant_fixture.hpp"
#include "ui/machine_window_fixture.hpp"

namespace kelmora::ui::testing {
namespace {

// The desktop program itself, started as a user starts it, on an application folder of the test's.
class OvrinProgram {
 public:
  OvrinProgram(const std::filesystem::path& appdata, const std::vector<std::string>& arguments, bool display = true)
      : output_(appdata / "output.txt") {
    const std::string appdata_text = appdata.string(), output_text = output_.string();
    pid_ = test::spawn_program("kelmora-ovrin", arguments, [&] {
      ::setenv("LOCALAPPDATA", appdata_text.c_str(), 1);
      if (display) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      } else {
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
      }
      const int out = ::open(output_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    });
  }
  ~OvrinProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code once it has ended by itself, or -1 while it runs.
  int exit_code() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return code_;
  }
  std::string output() const { return test::slurp(output_.string()); }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  int code_ = -1;
};

// The poll logs of the program's runs that have read at least one GOOD value.
int live_poll_logs(const std::filesystem::path& logs) {
  int live = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(logs, ignored))
    if (entry.path().extension() == ".csv" && test::slurp(entry.path().string()).find(",GOOD,") != std::string::npos)
      ++live;
  return live;
}

TEST(OvrinProgram, TheThreeOptionsMonitorEveryDemoMachine) {
  TempFolder folder;
  const std::filesystem::path app_folder = folder.path() / "Kelmora Ovrin";
  DemoPlant plant(profiles::ProfileStore(app_folder / "profiles"));
  OvrinProgram program(folder.path(), {"--open-all", "--connect", "--start"});
  EXPECT_TRUE(eventually([&] { return live_poll_logs(app_folder / "logs") == 3 || program.exit_code() != -1; },
                         std::chrono::seconds(30)))
      << program.output();
  EXPECT_EQ(live_poll_logs(app_folder / "logs"), 3) << program.output();
  EXPECT_EQ(program.exit_code(), -1) << program.output();
}

TEST(OvrinProgram, HelpNeedsNoDisplayAndAWrongOptionIsRefused) {
  TempFolder folder;
  struct Case {
    std::vector<std::string> arguments;
    bool display;
    int code;
    std::string output;
  };
  const Case cases[] = {
      {{"--help"}, false, 0, "Usage: kelmora-ovrin [--open-all] [--connect] [--start]\n"},
      {{"--start", "--nope"}, true, 2, "kelmora-ovrin: Unknown option '--nope' (try --help).\n"},
  };
  for (const auto& c : cases) {
    OvrinProgram program(folder.path(), c.arguments, c.display);
    ASSERT_TRUE(eventually([&] { return program.exit_code() != -1; }, std::chrono::seconds(20)))
        << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(program.exit_code(), c.code) << ::testing::PrintToString(c.arguments);
    const std::string output = program.output();
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
  // Nothing was opened or written on the way.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "Kelmora Ovrin" / "logs"));
}

}  // namespace
}  // namespace kelmora::ui::testing
