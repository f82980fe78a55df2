// The monitor's own cost per poll cycle, apart from the client's read.
//
//   bench_monitor [SECONDS] [CHANGED_PERCENT]
//
// Polls 1,000 and then 10,000 tags at the shortest interval (0.1 s) for SECONDS each (default 10)
// through an in-process client that answers instantly, with CHANGED_PERCENT of the values changing
// every cycle (default 10). It reports cycles per second, the monitor thread's CPU time per cycle
// spent outside the read (validation, change detection, updates, log rows, flush) and the poll
// log's bytes per changed value.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelmora/plc/read_only_monitor.hpp"

namespace {

using namespace kelmora::plc;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Counters {
  std::mutex mutex;
  std::uint64_t cycles = 0;
  double outside_read_cpu = 0;  // monitor thread CPU between one read's return and the next call
  double read_wall = 0;
  double last_exit_cpu = -1;
};

class InstantConnection : public ClientConnection {
 public:
  InstantConnection(std::shared_ptr<Counters> counters, int changed_percent)
      : counters_(std::move(counters)), changed_percent_(changed_percent) {}
  std::optional<nlohmann::ordered_json> info() override { return std::nullopt; }
  std::optional<nlohmann::ordered_json> tags() override { return std::nullopt; }
  std::optional<nlohmann::ordered_json> data_types() override { return std::nullopt; }
  BatchReadResponse read(const std::vector<std::string>& names) override {
    const double entry_cpu = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    ReadResults results;
    results.reserve(names.size());
    const std::size_t step = changed_percent_ > 0 ? static_cast<std::size_t>(100 / changed_percent_) : 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool changes = step != 0 && i % step == 0;
      results.push_back(ReadResult{names[i], changes ? Value(static_cast<double>(cycle_) + 0.5) : Value(1.25), {}});
    }
    ++cycle_;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    {
      std::lock_guard lock(counters_->mutex);
      if (counters_->last_exit_cpu >= 0) {
        counters_->outside_read_cpu += entry_cpu - counters_->last_exit_cpu;
        ++counters_->cycles;
      }
      counters_->read_wall += wall;
      counters_->last_exit_cpu = thread_cpu_seconds();
    }
    return results;
  }
  void close() override {}

 private:
  std::shared_ptr<Counters> counters_;
  int changed_percent_;
  std::uint64_t cycle_ = 0;
};

void run(std::size_t tag_count, double seconds, int changed_percent) {
  const auto folder = std::filesystem::temp_directory_path() / ("kelmora_bench_monitor_" + std::to_string(tag_count));
  std::filesystem::remove_all(folder);
  auto counters = std::make_shared<Counters>();
  auto updates = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto changed = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto log_file = std::make_shared<std::filesystem::path>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);

  MonitorOptions options;
  options.plc_path = "bench";
  for (std::size_t i = 0; i < tag_count; ++i)
    options.tags.push_back("Program:Line" + std::to_string(i % 20) + ".Station[" + std::to_string(i) + "].Value");
  options.poll_seconds = 0.1;
  options.log_directory = folder;
  options.on_update = [updates, changed](const TagUpdate& u) {
    updates->fetch_add(1, std::memory_order_relaxed);
    if (u.changed) changed->fetch_add(1, std::memory_order_relaxed);
  };
  options.on_status = [stopped](const std::string& s) {
    if (s == "Monitoring stopped.") stopped->store(true);
  };
  options.on_error = [](const std::string& e) { std::fprintf(stderr, "monitor error: %s\n", e.c_str()); };
  options.on_log_file = [log_file](const std::filesystem::path& p) { *log_file = p; };
  options.driver_factory = [counters, changed_percent](const std::string&, const ConnectOptions&) {
    return std::unique_ptr<ClientConnection>(new InstantConnection(counters, changed_percent));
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
  const double per_cycle_ms = cycles > 0 ? counters->outside_read_cpu / cycles * 1e3 : 0;
  const double read_ms = cycles > 0 ? counters->read_wall / (cycles + 1) * 1e3 : 0;
  const auto bytes = std::filesystem::file_size(*log_file);
  const double changes = static_cast<double>(changed->load());
  std::printf("%6zu tags: %.2f cycles/s, monitor CPU outside the read %.3f ms/cycle (%.1f %% of the 0.1 s period), "
              "instant read %.3f ms, %llu updates, log %.1f bytes per changed value\n",
              tag_count, (cycles + 1) / elapsed, per_cycle_ms, per_cycle_ms / (0.1 * 1e3) * 100.0, read_ms,
              static_cast<unsigned long long>(updates->load()), changes > 0 ? static_cast<double>(bytes) / changes : 0);
  std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int changed_percent = argc > 2 ? std::atoi(argv[2]) : 10;
  for (const std::size_t tags : {std::size_t{1000}, std::size_t{10000}}) run(tags, seconds, changed_percent);
  return 0;
}
