// SPDX-License-Identifier: Apache-2.0
// Connect time, memory and user-interface stalls of the machine window at the size of a real plant.
// For each tag count: a generated controller (about 48 tree nodes per tag, DINT bits included) on the
// simulator (loopback, in this process), the real machine window offscreen, "Connect & Load Tags"
// pressed `--connects` times. Measured: button to "Definitions loaded.", resident memory added by the
// first snapshot and after the last (a reconnect must not grow it), resident bytes per tree node, and
// the longest the user-interface thread went without serving a 1 ms timer while connecting.
// Run: build/bench/bench_ui_connect_scale [--tags 1000,10000,100000] [--connects 3]
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <nlohmann/json.hpp>

#include "kelmora/image/controller_image.hpp"
#include "kelmora/ui/machine_window.hpp"
#include "tools/plcsim/simulator.hpp"

#include "connect_machine_window.hpp"

namespace {

using json = nlohmann::ordered_json;

// The process's peak resident memory so far (VmHWM).
double peak_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void settle() {
  // Lets the background release of a replaced snapshot finish, then returns freed heap to the system.
  for (int i = 0; i < 20; ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::vector<int> parse_counts(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(std::max(1, std::atoi(part.c_str())));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::vector<int> counts = {1'000, 10'000, 100'000};
  int connects = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--tags") counts = parse_counts(argv[i + 1]);
    else if (arg == "--connects") connects = std::max(2, std::atoi(argv[i + 1]));
  }
  const auto folder = std::filesystem::temp_directory_path() / "kelmora_bench_connect_scale";

  std::printf("| tags | tree nodes | connect, median (ms) | first snapshot (MiB) | after %d connects (MiB) | bytes/node | longest UI stall (ms) |\n",
              connects);
  std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
  std::vector<std::string> verdicts;
  for (const int count : counts) {
    auto image = std::make_shared<const kelmora::image::ControllerImage>(
        kelmora::image::ControllerImage::from_json(scale_line_image(count), "bench"));
    kelmora::plcsim::Simulator sim(image);
    sim.start();

    auto* root = new QWidget;
    auto* window = window_for(root, folder, sim.path());
    settle();
    const double before = resident_mb();

    // The longest gap between two ticks of a 1 ms timer is the longest the thread was busy.
    QElapsedTimer since_tick;
    qint64 longest_gap = 0;
    bool measuring = false;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      if (measuring) longest_gap = std::max(longest_gap, since_tick.elapsed());
      since_tick.restart();
    });
    ticker.start();

    std::vector<double> times;
    double first = 0;
    double last = 0;
    qint64 stall = 0;
    for (int r = 0; r < connects; ++r) {
      longest_gap = 0;
      since_tick.restart();
      measuring = true;
      const std::optional<double> took = connect_and_wait(*window, 1);
      measuring = false;
      if (!took) {
        std::fprintf(stderr, "connect failed\n");
        return 1;
      }
      times.push_back(*took);
      stall = std::max(stall, longest_gap);
      settle();
      (r == 0 ? first : last) = resident_mb() - before;
    }
    std::size_t nodes = 0;
    kelmora::models::walk_forest(window->snapshot->tag_tree(), [&](const kelmora::models::TagNode&) { ++nodes; });
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    const double per_node = first * 1024.0 * 1024.0 / static_cast<double>(nodes);
    std::printf("| %d | %zu | %.0f | %.0f | %.0f | %.0f | %lld |\n", count, nodes, median, first, last, per_node,
                static_cast<long long>(stall));
    std::fflush(stdout);
    if (count >= 100'000) {
      char line[512];
      std::snprintf(line, sizeof line,
                    "%d tags: connect %.0f ms (target < 4000), first snapshot %.0f MiB (target < 1024), growth over %d "
                    "connects %+.0f MiB (target none), %.0f bytes/node (target < 150), longest UI stall %lld ms "
                    "(target < 50)",
                    count, median, first, connects, last - first, per_node, static_cast<long long>(stall));
      verdicts.emplace_back(line);
    }
    ticker.stop();
    delete root;
    sim.stop();
    settle();
  }
  for (const std::string& v : verdicts) std::printf("%s\n", v.c_str());
  std::printf("peak resident memory of the whole process (simulator and images included): %.0f MiB\n", peak_mb());
  std::filesystem::remove_all(folder);
  return 0;
}
