// SPDX-License-Identifier: Apache-2.0
// kelmora-cli itself, as a script runs it, against the simulator in this process on loopback.
//
//   bench_cli upload [TAGS...]                 (default 100000; each run three times)
//   bench_cli monitor [SECONDS] [TAGS] [CHANGED_PERCENT]   (default 10 s, 20000 tags, 10 %)
//
// upload: the generated plant-size controller of the connect benchmarks (48 tree nodes a tag); prints
// the program's wall time, CPU time and peak resident memory, and the bytes it wrote to its pipe.
// monitor: DINT tags polled every 0.1 s, CHANGED_PERCENT of them counting; the bench reads the output
// pipe as a script would and prints the cycles per second and the program's CPU per cycle, both from
// the first whole cycle to the last (connecting and the upload are left out).
//
// KELMORA_BENCH_CLI=/path/to/kelmora-cli runs another build of the program (an older one, to compare
// in alternating runs) instead of the one built beside this benchmark.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kelmora/image/controller_image.hpp"
#include "tools/plcsim/simulator.hpp"

#include "scale_image.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int out = -1;  // the read end of its standard output
};

const char* program() {
  const char* other = std::getenv("KELMORA_BENCH_CLI");
  return other != nullptr && *other != '\0' ? other : KELMORA_CLI;
}

Child spawn(const std::vector<std::string>& arguments) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(fds[0]);
    std::vector<char*> argv{const_cast<char*>(program())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  child.out = fds[0];
  return child;
}

// The child's user and system time so far, in seconds (clock ticks).
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size() && fields.size() < 15) {
    const auto space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    at = space == std::string::npos ? text.size() : space + 1;
  }
  if (fields.size() < 13) return 0;
  // Fields 14 and 15 of the file (utime, stime) are the 12th and 13th after the name.
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void upload(int tags) {
  auto image = std::make_shared<const kelmora::image::ControllerImage>(
      kelmora::image::ControllerImage::from_json(scale_line_image(tags), "bench"));
  kelmora::plcsim::Simulator sim(image);
  sim.start();
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    const Child child = spawn({"upload", sim.path()});
    std::vector<char> buffer(1 << 16);
    std::size_t bytes = 0;
    for (ssize_t got; (got = ::read(child.out, buffer.data(), buffer.size())) > 0;) bytes += static_cast<std::size_t>(got);
    ::close(child.out);
    int status = 0;
    rusage usage{};
    ::wait4(child.pid, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    std::printf("upload %7d tags: exit %d, %.2f s, CPU %.2f s, peak %.0f MiB, %.1f MB written\n", tags,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1, wall, cpu, static_cast<double>(usage.ru_maxrss) / 1024.0,
                static_cast<double>(bytes) / 1e6);
    std::fflush(stdout);
  }
}

void monitor(double seconds, std::size_t tags, int changed_percent) {
  const std::size_t step = changed_percent > 0 ? static_cast<std::size_t>(100 / changed_percent) : 0;
  kelmora::plcsim::Simulator sim(kelmora::image::ControllerImage::parse(station_image_json(tags, step), "bench"));
  sim.start();
  const auto logs = std::filesystem::temp_directory_path() / ("kelmora_bench_cli_" + std::to_string(::getpid()));
  std::vector<std::string> arguments{"monitor", sim.path()};
  for (std::size_t i = 0; i < tags; ++i) arguments.push_back(station_tag_name(i));
  for (const char* a : {"--poll", "0.1", "--log-dir"}) arguments.emplace_back(a);
  arguments.push_back(logs.string());
  char seconds_text[32];
  std::snprintf(seconds_text, sizeof seconds_text, "%.3f", seconds);
  arguments.insert(arguments.end(), {"--seconds", seconds_text});

  const Child child = spawn(arguments);
  std::vector<char> buffer(1 << 16);
  std::string partial;
  std::size_t updates = 0, writes = 0;
  std::size_t first_cycle = 0, last_cycle = 0;
  double first_cpu = 0, last_cpu = 0;
  Clock::time_point first_time{}, last_time{};
  for (ssize_t got; (got = ::read(child.out, buffer.data(), buffer.size())) > 0;) {
    ++writes;
    const char* end = buffer.data() + got;
    for (const char* p = buffer.data(); p < end;) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      partial.append(p, newline ? newline : end);
      if (!newline) break;
      if (partial.find("\"type\":\"update\"") != std::string::npos) {
        ++updates;
        if (updates % tags == 0) {
          const std::size_t cycle = updates / tags;
          const double cpu = cpu_seconds(child.pid);
          if (first_cycle == 0) {
            first_cycle = cycle;
            first_cpu = cpu;
            first_time = Clock::now();
          }
          last_cycle = cycle;
          last_cpu = cpu;
          last_time = Clock::now();
        }
      }
      partial.clear();
      p = newline + 1;
    }
  }
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  std::filesystem::remove_all(logs);
  const double cycles = static_cast<double>(last_cycle - first_cycle);
  const double span = std::chrono::duration<double>(last_time - first_time).count();
  std::printf("monitor %zu tags at 0.1 s for %.0f s: exit %d, %zu whole cycles, %.2f cycles/s, CPU %.1f ms a cycle, "
              "%.1f reads of the pipe a cycle\n",
              tags, seconds, WIFEXITED(status) ? WEXITSTATUS(status) : -1, last_cycle,
              cycles > 0 && span > 0 ? cycles / span : 0.0, cycles > 0 ? (last_cpu - first_cpu) / cycles * 1e3 : 0.0,
              last_cycle > 0 ? static_cast<double>(writes) / static_cast<double>(last_cycle) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "upload") {
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
    if (counts.empty()) counts.push_back(100'000);
    for (const int count : counts) upload(count);
    return 0;
  }
  if (mode == "monitor") {
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    const std::size_t tags = argc > 3 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[3]))) : 20'000;
    const int changed = argc > 4 ? std::atoi(argv[4]) : 10;
    monitor(seconds, tags, changed);
    return 0;
  }
  std::fprintf(stderr, "usage: bench_cli upload [TAGS...] | bench_cli monitor [SECONDS] [TAGS] [CHANGED_PERCENT]\n");
  return 2;
}
