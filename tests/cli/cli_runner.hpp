#pragma once

// Runs the built kelmora-cli as a user would, capturing its exit code and both output streams.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#ifdef _WIN32
#include <process.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kelmora::test {

inline int process_id() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

// Runs a shell command line and returns the program's exit code (-1 when it did not exit normally).
// The lines are written for a POSIX shell; on Windows cmd.exe runs them, which quotes with "" only and
// takes the whole line in one more pair of quotes.
inline int run_shell(std::string line) {
#ifdef _WIN32
  for (char& c : line)
    if (c == '\'') c = '"';
  return std::system(("\"" + line + "\"").c_str());
#else
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// A built program of this project, by name.
inline std::string built_program(const std::string& name) {
#ifdef _WIN32
  return std::string(KELMORA_BINARY_DIR) + "/" + name + ".exe";
#else
  return std::string(KELMORA_BINARY_DIR) + "/" + name;
#endif
}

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
  const std::string base = ::testing::TempDir() + "/kelmora_cli_" + std::to_string(process_id()) + "_" +
                           std::to_string(counter++);
  const std::string out = base + ".out", err = base + ".err";
  const int code = run_shell(built_program("kelmora-cli") + " " + arguments + " >" + out + " 2>" + err);
  CliRun r{code, slurp(out), slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

}  // namespace kelmora::test
