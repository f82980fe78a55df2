// SPDX-License-Identifier: Apache-2.0
#pragma once

// Loopback servers of a test's or benchmark's own, as child processes: a free port on a loopback
// address, a child killed at the end, and Mosquitto with a generated config.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelmora::test {

// A loopback address of this test process's own, so that parallel runs do not meet.
inline std::string own_loopback() { return "127.0.0." + std::to_string(20 + ::getpid() % 200); }

inline std::uint16_t free_port(const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool can_connect(const std::string& host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A child process, killed (SIGKILL, as a crash or a power cut) by kill() or at the end.
class Child {
 public:
  explicit Child(std::vector<std::string> args, const std::string& output = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets none of this process's descriptors: an inherited listening socket of the in-process
    // simulator would keep its port taken.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!output.empty()) posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("spawn " + args[0]);
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void kill(int signal = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  // Sends `signal` and waits up to `timeout` for the exit; the exit code, or -1 (killed after the wait).
  int stop(int signal, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    for (auto waited = std::chrono::milliseconds(0); waited < timeout; waited += std::chrono::milliseconds(20)) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill();
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// Mosquitto with a generated config: one listener, anonymous, no persistence.
class Broker {
 public:
  // `settings`: the listener's further lines; anonymous clients without.
  Broker(std::string program, std::string host, std::filesystem::path dir, const std::string& settings = "allow_anonymous true\n")
      : program_(std::move(program)), host_(std::move(host)), port_(free_port(host_)), dir_(std::move(dir)) {
    std::ofstream(dir_ / "mosquitto.conf") << "listener " << port_ << " " << host_ << "\n" << settings
                                           << "persistence false\nlog_dest none\n";
  }
  void start() {
    process_ = std::make_unique<Child>(std::vector<std::string>{program_, "-c", (dir_ / "mosquitto.conf").string()});
    for (int i = 0; i < 100 && !can_connect(host_, port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  void kill() { process_.reset(); }
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  std::string uri(bool tls = false) const { return (tls ? "ssl://" : "tcp://") + address(); }
  const std::string& host() const { return host_; }

 private:
  std::string program_;
  std::string host_;
  std::uint16_t port_;
  std::filesystem::path dir_;
  std::unique_ptr<Child> process_;
};

}  // namespace kelmora::test
