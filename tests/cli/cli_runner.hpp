#pragma once

// Runs the built kelmora-cli as a user would, capturing its exit code and both output streams.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelmora::test {

struct CliRun {
  int code;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline CliRun run_cli(const std::string& arguments) {
  static std::atomic<int> counter{0};
  const std::string base = ::testing::TempDir() + "/kelmora_cli_" + std::to_string(::getpid()) + "_" +
                           std::to_string(counter++);
  const std::string out = base + ".out", err = base + ".err";
  const std::string program = std::string(KELMORA_BINARY_DIR) + "/kelmora-cli";
  const int status = std::system((program + " " + arguments + " >" + out + " 2>" + err).c_str());
  CliRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

}  // namespace kelmora::test
