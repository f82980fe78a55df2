// SPDX-License-Identifier: Apache-2.0
// The monitor's own cost per poll cycle, apart from the client's read.
//
//   bench_monitor [SECONDS] [CHANGED_PERCENT]
//
// Polls 1,000, 10,000 and then 20,000 tags at the shortest interval (0.1 s) for SECONDS each (default 10),
// once from the controller simulator over EtherNet/IP on loopback and once through an in-process
// client that answers instantly, with about CHANGED_PERCENT of the values changing every cycle
// (default 10). It reports cycles per second, the read's time, the monitor thread's CPU time per
// cycle spent outside the read (validation, change detection, updates, log rows, flush) and its
// share of the read's time, and the poll log's bytes per changed value.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelmora/image/controller_image.hpp"
#include "kelmora/plc/json_connection.hpp"
#include "kelmora/plc/read_only_monitor.hpp"
#include "tools/plcsim/simulator.hpp"

#include "scale_image.hpp"

namespace {

using namespace kelmora::plc;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Counters {
  std::mutex mutex;
  std::uint64_t cycles = 0;     // reads that followed another read on the same connection
  std::uint64_t reads = 0;
  double outside_read_cpu = 0;  // monitor thread CPU between one read's return and the next call
  double read_wall = 0;
  double last_exit_cpu = -1;
};

// Times the reads of the connection it wraps and the monitor's CPU between them.
class MeasuredConnection : public ClientConnection {
 public:
  MeasuredConnection(std::unique_ptr<ClientConnection> inner, std::shared_ptr<Counters> counters)
      : inner_(std::move(inner)), counters_(std::move(counters)) {}
  std::optional<ControllerInfo> info() override { return inner_->info(); }
  std::optional<Definitions> definitions() override { return inner_->definitions(); }
  void read_batch(const std::vector<std::string>& names, ReadResults& results) override {
    const double entry_cpu = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    inner_->read(names, results);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(counters_->mutex);
    if (previous_exit_cpu_ >= 0) {
      counters_->outside_read_cpu += entry_cpu - previous_exit_cpu_;
      ++counters_->cycles;
    }
    ++counters_->reads;
    counters_->read_wall += wall;
    previous_exit_cpu_ = thread_cpu_seconds();
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<ClientConnection> inner_;
  std::shared_ptr<Counters> counters_;
  double previous_exit_cpu_ = -1;
};

// Answers at once; every step-th tag has a new value each cycle.
class InstantConnection : public JsonConnection {
 public:
  explicit InstantConnection(std::size_t step) : step_(step) {}
  std::optional<nlohmann::ordered_json> json_info() override { return std::nullopt; }
  std::optional<nlohmann::ordered_json> json_tags() override { return std::nullopt; }
  std::optional<nlohmann::ordered_json> json_data_types() override { return std::nullopt; }
  void read_batch(const std::vector<std::string>& names, ReadResults& results) override {
    results.resize(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool changes = step_ != 0 && i % step_ == 0;
      results[i].value = changes ? Value(static_cast<double>(cycle_) + 0.5) : Value(1.25);
    }
    ++cycle_;
  }
  void close() override {}

 private:
  std::size_t step_;
  std::uint64_t cycle_ = 0;
};

void run(const char* source, std::size_t tag_count, double seconds,
         const std::function<std::unique_ptr<ClientConnection>()>& open) {
  const auto folder = std::filesystem::temp_directory_path() / ("kelmora_bench_monitor_" + std::to_string(tag_count));
  std::filesystem::remove_all(folder);
  auto counters = std::make_shared<Counters>();
  auto updates = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto changed = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto errors = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto log_file = std::make_shared<std::filesystem::path>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);

  MonitorOptions options;
  options.plc_path = "bench";
  for (std::size_t i = 0; i < tag_count; ++i) options.tags.push_back(station_tag_name(i));
  options.poll_seconds = 0.1;
  options.log_directory = folder;
  options.on_update = [updates, changed](const TagUpdate& u) {
    updates->fetch_add(1, std::memory_order_relaxed);
    if (u.changed) changed->fetch_add(1, std::memory_order_relaxed);
  };
  options.on_status = [stopped](const std::string& s) {
    if (s == "Monitoring stopped.") stopped->store(true);
  };
  options.on_error = [errors](const std::string& e) {
    errors->fetch_add(1);
    std::fprintf(stderr, "monitor error: %s\n", e.c_str());
  };
  options.on_log_file = [log_file](const std::filesystem::path& p) { *log_file = p; };
  options.driver_factory = [counters, open](const std::string&, const ConnectOptions&) {
    return std::unique_ptr<ClientConnection>(new MeasuredConnection(open(), counters));
  };

  ReadOnlyMonitor monitor(std::move(options));
  const auto started = std::chrono::steady_clock::now();
  monitor.start();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  monitor.stop(10.0);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  while (!stopped->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::lock_guard lock(counters->mutex);
  const double cycles = static_cast<double>(counters->cycles);
  const double own_ms = cycles > 0 ? counters->outside_read_cpu / cycles * 1e3 : 0;
  const double read_ms = counters->reads > 0 ? counters->read_wall / static_cast<double>(counters->reads) * 1e3 : 0;
  const auto bytes = std::filesystem::file_size(*log_file);
  const double changes = static_cast<double>(changed->load());
  std::printf("%-9s %6zu tags: %5.2f cycles/s, read %8.3f ms, monitor CPU outside the read %6.3f ms/cycle "
              "(%5.1f %% of the read, %4.1f %% of the period), %llu updates, %llu errors, log %.1f bytes per changed value\n",
              source, tag_count, static_cast<double>(counters->reads) / elapsed, read_ms, own_ms,
              read_ms > 0 ? own_ms / read_ms * 100.0 : 0.0, own_ms / (0.1 * 1e3) * 100.0, static_cast<unsigned long long>(updates->load()),
              static_cast<unsigned long long>(errors->load()), changes > 0 ? static_cast<double>(bytes) / changes : 0);
  std::fflush(stdout);
  std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int changed_percent = argc > 2 ? std::atoi(argv[2]) : 10;
  const std::size_t step = changed_percent > 0 ? static_cast<std::size_t>(100 / changed_percent) : 0;
  for (const std::size_t tags : {std::size_t{1000}, std::size_t{10000}, std::size_t{20000}}) {
    kelmora::plcsim::Simulator sim(kelmora::image::ControllerImage::parse(station_image_json(tags, step), "bench"));
    sim.start();
    const std::string path = sim.path();
    // The project's EtherNet/IP client, as the program opens it (with the upload).
    const DriverFactory client = default_driver_factory();
    run("simulator", tags, seconds, [path, client] { return client(path, ConnectOptions{}); });
    sim.stop();
    run("instant", tags, seconds, [step] { return std::make_unique<InstantConnection>(step); });
  }
  return 0;
}
