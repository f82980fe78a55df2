// SPDX-License-Identifier: Apache-2.0
// kelmora-cli under an address-space limit: running out of memory ends the command with a message and
// exit status 1, never with an abort.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli_runner.hpp"

namespace {

namespace fs = std::filesystem;

// The command's exit code (-1 for a death by signal) and its error stream, run with at most
// `address_space` bytes of memory.
std::pair<int, std::string> run_limited(const std::vector<std::string>& arguments, rlim_t address_space, const fs::path& err) {
  const pid_t pid = kelmora::test::spawn_cli(arguments, [&] {
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
    const rlimit r{address_space, address_space};
    ::setrlimit(RLIMIT_AS, &r);
  });
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, kelmora::test::slurp(err)};
}

TEST(OutOfMemory, EndsTheCommandWithAMessageInsteadOfAnAbort) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve far more address space than any limit here allows";
#endif
  const fs::path dir = fs::path(::testing::TempDir()) / ("kelmora_oom_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // 100,000 DINT[10] tags: a 5 MB image whose tree needs far more than the limits below.
  {
    std::ofstream image(dir / "big.json");
    image << R"({"identity": {"name": "Big"}, "controller_tags": [)";
    for (int i = 0; i < 100000; ++i) image << (i ? ", " : "") << R"({"name": "T)" << i << R"(", "type": "DINT", "dims": [10]})";
    image << "]}";
  }
  kelmora::test::SimulatorChild simulator((dir / "big.json").string());
  ASSERT_FALSE(simulator.path().empty());
  struct Case {
    std::vector<std::string> arguments;
    rlim_t limit;
    int code;  // the image could not be read (4), the upload was given up (3)
  };
  const std::vector<Case> cases = {
      {{"summary", "--image", (dir / "big.json").string()}, 48u << 20, 4},
      {{"summary", "--image", (dir / "big.json").string()}, 96u << 20, 4},
      {{"tree", "--image", (dir / "big.json").string()}, 160u << 20, 4},
      {{"upload", simulator.path()}, 64u << 20, 3},
      {{"upload", simulator.path()}, 128u << 20, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " within " + std::to_string(c.limit >> 20) + " MiB");
    const auto [code, err] = run_limited(c.arguments, c.limit, dir / "err");
    EXPECT_EQ(code, c.code) << err;
    EXPECT_THAT(err, ::testing::HasSubstr("Not enough memory to ")) << err;
    EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("terminate"))) << err;
  }
  fs::remove_all(dir);
}

}  // namespace
