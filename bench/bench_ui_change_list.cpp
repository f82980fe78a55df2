// SPDX-License-Identifier: Apache-2.0
// An hour of monitoring in simulated time: --tags live tags polled every 0.1 s with --changes of them
// changing on every tick, drained by the real machine window (offscreen, shown, with its repaints).
// Prints the UI thread's busy share (drain and repaint time per 100 ms tick, as elapsed time and as
// the thread's own CPU time) for each stretch of --report-minutes, and the resident memory, next to
// the target: flat over the run and under 20 %.
//
//     build/bench/bench_ui_change_list [--minutes 60] [--tags 2000] [--changes 400] [--report-minutes 5]

#include <QApplication>
#include <QPlainTextEdit>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "offline_machine_window.hpp"

namespace {

using kelmora::plc::TagUpdate;
using kelmora::plc::Value;

double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// CPU time of the calling thread: what the UI thread itself spent, whatever else the machine runs.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string stamp(std::int64_t tick) {
  // 0.1 s per tick from 03:00:00.000 of one day.
  const std::int64_t ms = tick * 100;
  char text[32];
  std::snprintf(text, sizeof text, "2026-12-20T%02lld:%02lld:%02lld.%03lld", static_cast<long long>(3 + ms / 3'600'000),
                static_cast<long long>(ms / 60'000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 60, tags = 2000, changes = 400, report_minutes = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (option == "--minutes") minutes = value;
    else if (option == "--tags") tags = value;
    else if (option == "--changes") changes = value;
    else if (option == "--report-minutes") report_minutes = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (minutes < 1 || tags < 1 || changes < 0 || changes > tags || report_minutes < 1) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  const auto folder = std::filesystem::temp_directory_path() / "kelmora_bench_change_list";
  auto* root = new QWidget;
  auto* window = offline_machine_window(root, folder, tags);
  std::vector<TagUpdate> updates(static_cast<std::size_t>(tags));
  for (int i = 0; i < tags; ++i) {
    updates[static_cast<std::size_t>(i)].tag = bench_tag(i);
    updates[static_cast<std::size_t>(i)].quality = kelmora::plc::Quality::GOOD;
    updates[static_cast<std::size_t>(i)].value = Value(0.0);
  }
  QApplication::processEvents();

  const std::int64_t ticks = static_cast<std::int64_t>(minutes) * 600;
  const std::int64_t ticks_per_report = static_cast<std::int64_t>(report_minutes) * 600;
  std::printf("%d tags every 0.1 s, %d changes per tick, %d simulated minutes\n", tags, changes, minutes);
  std::printf("%10s %12s %12s %14s %14s\n", "minute", "busy (wall)", "busy (cpu)", "change lines", "resident MiB");
  std::vector<double> shares, cpu_shares;
  double busy_seconds = 0, cpu_seconds = 0;
  std::int64_t next_changer = 0;
  for (std::int64_t tick = 1; tick <= ticks; ++tick) {
    const std::string now = stamp(tick);
    for (int k = 0; k < changes; ++k) {
      auto& update = updates[static_cast<std::size_t>((next_changer + k) % tags)];
      update.previous_value = update.value;
      update.value = Value(static_cast<double>(tick) + 0.5 * k);
      update.last_change = now;
      ++update.change_count;
      update.changed = true;
    }
    next_changer = (next_changer + changes) % tags;
    for (auto& update : updates) {
      update.timestamp = now;
      if (!update.changed) update.previous_value = update.value;
      window->events->push({kelmora::ui::MachineEvent::Update{update}, window->current_run()});
      update.changed = false;
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_seconds();
    kelmora::ui::detail::MachineWindowHooks::process_events(*window);
    QApplication::processEvents();  // the relayout and repaint the drain caused
    busy_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_seconds += thread_seconds() - cpu_start;
    if (tick % ticks_per_report == 0 || tick == ticks) {
      const std::int64_t in_stretch = tick % ticks_per_report == 0 ? ticks_per_report : tick % ticks_per_report;
      const double share = busy_seconds / (static_cast<double>(in_stretch) * 0.1);
      const double cpu_share = cpu_seconds / (static_cast<double>(in_stretch) * 0.1);
      shares.push_back(share);
      cpu_shares.push_back(cpu_share);
      std::printf("%10lld %10.1f %% %10.1f %% %14d %14.1f\n", static_cast<long long>(tick / 600), 100 * share,
                  100 * cpu_share, window->change_events().size(), resident_mib());
      std::fflush(stdout);
      busy_seconds = cpu_seconds = 0;
    }
  }
  auto summary = [](const char* what, const std::vector<double>& values) {
    const double highest = *std::max_element(values.begin(), values.end());
    const double lowest = *std::min_element(values.begin(), values.end());
    std::printf("UI thread busy share (%s): first %.1f %%, last %.1f %%, highest %.1f %%, spread %.1f points "
                "(target: flat over the run, under 20 %%)\n",
                what, 100 * values.front(), 100 * values.back(), 100 * highest, 100 * (highest - lowest));
    return highest;
  };
  summary("elapsed", shares);
  const double highest = summary("thread CPU", cpu_shares);
  delete root;
  std::filesystem::remove_all(folder);
  // The exit code judges the thread CPU share, which other programs on the machine do not inflate.
  return highest < 0.20 ? 0 : 1;
}
