#pragma once

// Runs the built kelmora-cli as a user would, capturing its exit code and both output streams.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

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

// Starts kelmora-cli with `arguments` as a child process and returns its pid; `in_child` runs in the
// child just before the program replaces it (redirections, resource limits).
inline pid_t spawn_cli(const std::vector<std::string>& arguments, const std::function<void()>& in_child = {}) {
  const std::string program = std::string(KELMORA_BINARY_DIR) + "/kelmora-cli";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (in_child) in_child();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// kelmora-plcsim serving `image` as a child process on a free loopback port, until stopped.
class SimulatorChild {
 public:
  explicit SimulatorChild(const std::string& image) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      const std::string program = std::string(KELMORA_BINARY_DIR) + "/kelmora-plcsim";
      ::execl(program.c_str(), program.c_str(), "--image", image.c_str(), "--host", "127.0.0.1", "--port", "0",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[512] = {};
    if (std::fgets(line, sizeof line, out) != nullptr) {
      const std::string text = line;
      const auto at = text.find("127.0.0.1:");
      if (at != std::string::npos) path_ = text.substr(at, text.find_first_of(" \n", at) - at);
    }
    std::fclose(out);
  }
  ~SimulatorChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SimulatorChild(const SimulatorChild&) = delete;
  SimulatorChild& operator=(const SimulatorChild&) = delete;

  // "127.0.0.1:PORT"; empty when the simulator did not start.
  const std::string& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  std::string path_;
};

}  // namespace kelmora::test
