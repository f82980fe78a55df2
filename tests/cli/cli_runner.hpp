// SPDX-License-Identifier: Apache-2.0
#pragma once

// Runs the built kelmora-cli as a user would, capturing its exit code and both output streams.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <process.h>

#include <filesystem>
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
  const std::string command = "\"" + line + "\"";
  // system() gives -1 only when cmd.exe itself could not be started (a program's own failure is its exit
  // code, a crash its exception code). Under Wine that happens now and then while many tests start
  // programs at once; nothing has run then, so the line is tried again a few times.
  int code = -1;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    errno = 0;
    code = std::system(command.c_str());
    if (code != -1) break;
    std::fprintf(stderr, "run_shell: cmd.exe did not start (errno %d), attempt %d of 5\n", errno, attempt);
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
  }
  return code;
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

// A program's text output with Windows' line ends made "\n" (text mode writes "\r\n" there).
inline std::string unix_lines(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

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

#ifndef _WIN32
// Starts the built program `name` with `arguments` as a child process and returns its pid; `in_child`
// runs in the child just before the program replaces it (redirections, resource limits, environment).
inline pid_t spawn_program(const std::string& name, const std::vector<std::string>& arguments,
                           const std::function<void()>& in_child = {}) {
  const std::string program = std::string(KELMORA_BINARY_DIR) + "/" + name;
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

// Starts kelmora-cli as spawn_program does.
inline pid_t spawn_cli(const std::vector<std::string>& arguments, const std::function<void()>& in_child = {}) {
  return spawn_program("kelmora-cli", arguments, in_child);
}

#endif

// kelmora-plcsim serving `image` as a child process on a free loopback port, until stopped.
class SimulatorChild {
 public:
#ifdef _WIN32
  explicit SimulatorChild(const std::string& image) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    const std::filesystem::path program(built_program("kelmora-plcsim"));
    std::wstring command = L"\"" + program.lexically_normal().make_preferred().wstring() + L"\" --image \"" +
                           std::filesystem::path(image).make_preferred().wstring() + L"\" --host 127.0.0.1 --port 0";
    PROCESS_INFORMATION started{};
    // As with cmd.exe in run_shell: under Wine a start now and then fails outright while many tests
    // start programs at once, and nothing has run then.
    BOOL ok = FALSE;
    for (int attempt = 1; attempt <= 5; ++attempt) {
      ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started);
      if (ok) break;
      std::fprintf(stderr, "SimulatorChild: the simulator did not start (error %lu), attempt %d of 5\n",
                   static_cast<unsigned long>(GetLastError()), attempt);
      std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    }
    CloseHandle(write_end);
    if (ok) {
      CloseHandle(started.hThread);
      process_ = started.hProcess;
      std::string text;
      char c = 0;
      DWORD got = 0;
      while (text.size() < 512 && ReadFile(read_end, &c, 1, &got, nullptr) && got == 1 && c != '\n') text += c;
      const auto at = text.find("127.0.0.1:");
      if (at != std::string::npos) path_ = text.substr(at, text.find_first_of(" \r\n", at) - at);
    }
    CloseHandle(read_end);
  }
  ~SimulatorChild() {
    if (process_ != nullptr) {
      TerminateProcess(process_, 0);
      WaitForSingleObject(process_, 5000);
      CloseHandle(process_);
    }
  }
#else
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
#endif
  SimulatorChild(const SimulatorChild&) = delete;
  SimulatorChild& operator=(const SimulatorChild&) = delete;

  // "127.0.0.1:PORT"; empty when the simulator did not start.
  const std::string& path() const { return path_; }

 private:
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
  std::string path_;
};

}  // namespace kelmora::test
