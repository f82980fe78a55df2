// SPDX-License-Identifier: Apache-2.0
// Soak: several simulated machines, a thousand tags each, polled every 0.1 s through the real client
// for a long time while random faults come and go. Prints resident memory, open descriptors and
// threads as it runs, and at the end whether they stayed flat after the warm-up and whether every
// failure and every change reached the poll logs.
//
//   bench_soak [--minutes 10] [--machines 4] [--tags 1000] [--fault-every 15] [--seed 1]

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelmora/image/controller_image.hpp"
#include "kelmora/plc/read_only_monitor.hpp"
#include "tools/plcsim/simulator.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelmora::plcsim::Faults;
using kelmora::plcsim::Simulator;

int count_dir(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A machine of `tags` tags: a tenth of them move (toggles, counters, sines), the rest hold still.
nlohmann::ordered_json machine_image(int index, int tags) {
  nlohmann::ordered_json image;
  image["identity"] = {{"name", "Soak_" + std::to_string(index)}, {"product_name", "1756-L83E/B"}, {"vendor_id", 1},
                       {"device_type", 14}, {"product_code", 166}, {"revision", "33.11"},
                       {"serial", 1000 + index}, {"slot", 0}};
  image["controller_tags"] = nlohmann::ordered_json::array();
  image["behaviors"] = nlohmann::ordered_json::array();
  static const char* types[] = {"BOOL", "DINT", "REAL", "INT"};
  for (int i = 0; i < tags; ++i) {
    const std::string type = types[i % 4];
    const std::string name = "Station" + std::to_string(i / 50) + "_" + type + "_" + std::to_string(i);
    image["controller_tags"].push_back({{"name", name}, {"type", type}});
    if (i % 10 != 0) continue;
    const double period = 1.0 + (i % 7);
    if (type == "BOOL") image["behaviors"].push_back({{"tag", name}, {"kind", "toggle"}, {"period_s", period}});
    else if (type == "REAL")
      image["behaviors"].push_back({{"tag", name}, {"kind", "sine"}, {"offset", 50.0}, {"amplitude", 10.0}, {"period_s", period}});
    else image["behaviors"].push_back({{"tag", name}, {"kind", "counter"}, {"step", 1}, {"period_s", period}});
  }
  return image;
}

struct Counters {
  std::atomic<long> updates{0}, changed{0}, bad{0}, errors{0}, lost{0};
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  fs::path log;
};

struct Machine {
  std::unique_ptr<Simulator> sim;
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  std::unique_ptr<kelmora::plc::ReadOnlyMonitor> monitor;
  std::vector<std::string> tags;
  int faults = 0;
};

// Each fault the simulator can put on; a restart alone heals by itself.
Faults random_fault(std::mt19937& rng, const std::vector<std::string>& tags, bool& restart, std::string& what) {
  Faults f;
  restart = false;
  switch (rng() % 8) {
    case 0: f.refuse_sessions = true; restart = true; what = "refused session"; break;
    case 1: f.refuse_connections = true; restart = true; what = "refused connection"; break;
    case 2: f.drop_after_requests = 1; what = "dropped socket"; break;
    case 3: f.stall_seconds = 6.0; what = "stalled reply"; break;
    case 4: f.malformed_replies = true; what = "malformed bytes"; break;
    case 5:
      for (int i = 0; i < 5; ++i) f.tag_errors[tags[rng() % tags.size()]] = {};
      what = "per-tag errors";
      break;
    case 6:
      for (const auto& t : tags) f.tag_errors[t] = {};
      what = "all tags failing";
      break;
    default: restart = true; what = "restart"; break;
  }
  return f;
}

long csv_rows(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  long rows = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++rows;
  return rows - 1;  // the header
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10.0;
  int machines = 4;
  int tags = 1000;
  double fault_every = 15.0;
  unsigned seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--minutes") minutes = std::atof(value);
    else if (key == "--machines") machines = std::atoi(value);
    else if (key == "--tags") tags = std::atoi(value);
    else if (key == "--fault-every") fault_every = std::atof(value);
    else if (key == "--seed") seed = static_cast<unsigned>(std::atoi(value));
    else {
      std::fprintf(stderr, "usage: bench_soak [--minutes M] [--machines K] [--tags N] [--fault-every S] [--seed N]\n");
      return 2;
    }
  }
  if (minutes <= 0 || machines < 1 || tags < 1 || fault_every <= 0) {
    std::fprintf(stderr, "bench_soak: every option must be positive\n");
    return 2;
  }
  const fs::path logs = fs::temp_directory_path() / ("kelmora-soak-" + std::to_string(::getpid()));
  fs::create_directories(logs);
  std::mt19937 rng(seed);

  std::vector<Machine> fleet(static_cast<std::size_t>(machines));
  for (int m = 0; m < machines; ++m) {
    Machine& machine = fleet[static_cast<std::size_t>(m)];
    auto image = kelmora::image::ControllerImage::from_json(machine_image(m, tags));
    for (const auto& t : image.tags()) machine.tags.push_back(t.full_name());
    machine.sim = std::make_unique<Simulator>(std::move(image));
    machine.sim->start();
    auto c = machine.counters;
    kelmora::plc::MonitorOptions o;
    o.plc_path = machine.sim->path();
    o.tags = machine.tags;
    o.poll_seconds = 0.1;
    o.log_directory = logs / ("machine" + std::to_string(m));
    o.reconnect_initial_seconds = 0.25;
    o.reconnect_max_seconds = 2.0;
    o.on_update = [c](const kelmora::plc::TagUpdate& u) {
      ++c->updates;
      if (u.changed) ++c->changed;
      if (u.quality == kelmora::plc::Quality::BAD) ++c->bad;
    };
    o.on_status = [](const std::string&) {};
    o.on_error = [c](const std::string&) { ++c->errors; };
    o.on_health = [c](const kelmora::plc::ConnectionHealth& h) {
      if (h.state == kelmora::plc::ConnectionState::RECONNECTING && h.message.rfind("Communication lost: ", 0) == 0) ++c->lost;
      if (h.state == kelmora::plc::ConnectionState::STOPPED) c->stopped = true;
    };
    o.on_log_file = [c](const fs::path& p) {
      std::lock_guard lock(c->mutex);
      c->log = p;
    };
    machine.monitor = std::make_unique<kelmora::plc::ReadOnlyMonitor>(o);
    machine.monitor->start();
  }

  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(minutes * 60.0));
  const double warm_up_s = std::min(60.0, minutes * 60.0 / 5.0);
  std::exponential_distribution<double> next_fault(1.0 / fault_every);
  std::uniform_real_distribution<double> fault_length(1.0, 5.0);
  struct Active {
    bool on = false;
    std::chrono::steady_clock::time_point until;
  };
  std::vector<Active> active(fleet.size());
  auto fault_at = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(next_fault(rng)));
  auto sample_at = begin;
  long rss_min = 0, rss_max = 0, rss_first = 0, rss_last = 0;
  int fd_min = 0, fd_max = 0, thr_min = 0, thr_max = 0;
  bool warmed = false;
  std::printf("%8s %10s %6s %8s %12s %10s %8s %8s\n", "seconds", "rss_kib", "fds", "threads", "updates", "changes", "bad", "errors");
  while (std::chrono::steady_clock::now() < end) {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t m = 0; m < fleet.size(); ++m) {
      if (active[m].on && now >= active[m].until) {
        fleet[m].sim->clear_faults();
        active[m].on = false;
      }
    }
    if (now >= fault_at) {
      const std::size_t m = rng() % fleet.size();
      if (!active[m].on) {
        bool restart = false;
        std::string what;
        const Faults f = random_fault(rng, fleet[m].tags, restart, what);
        fleet[m].sim->set_faults(f);
        if (restart) fleet[m].sim->restart();
        active[m] = {f.any(), now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(fault_length(rng)))};
        ++fleet[m].faults;
        std::printf("%8.1f fault on machine %zu: %s\n", std::chrono::duration<double>(now - begin).count(), m, what.c_str());
      }
      fault_at = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(next_fault(rng)));
    }
    if (now >= sample_at) {
      const double s = std::chrono::duration<double>(now - begin).count();
      const long rss = rss_kib();
      const int fds = count_dir("/proc/self/fd") - 1;
      const int threads = count_dir("/proc/self/task");
      long updates = 0, changed = 0, bad = 0, errors = 0;
      for (const Machine& m : fleet) {
        updates += m.counters->updates;
        changed += m.counters->changed;
        bad += m.counters->bad;
        errors += m.counters->errors;
      }
      std::printf("%8.0f %10ld %6d %8d %12ld %10ld %8ld %8ld\n", s, rss, fds, threads, updates, changed, bad, errors);
      std::fflush(stdout);
      if (s >= warm_up_s) {
        if (!warmed) {
          rss_min = rss_max = rss_first = rss;
          fd_min = fd_max = fds;
          thr_min = thr_max = threads;
          warmed = true;
        }
        rss_min = std::min(rss_min, rss);
        rss_max = std::max(rss_max, rss);
        rss_last = rss;
        fd_min = std::min(fd_min, fds);
        fd_max = std::max(fd_max, fds);
        thr_min = std::min(thr_min, threads);
        thr_max = std::max(thr_max, threads);
      }
      sample_at = now + 10s;
    }
    std::this_thread::sleep_for(50ms);
  }

  for (Machine& m : fleet) m.sim->clear_faults();
  for (Machine& m : fleet) m.monitor->stop(2.0);
  for (Machine& m : fleet)
    for (int i = 0; i < 200 && !m.counters->stopped; ++i) std::this_thread::sleep_for(50ms);

  bool ok = true;
  std::printf("\nmachine  faults  errors  lost  changes+bad  log_rows\n");
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    const Counters& c = *fleet[i].counters;
    fs::path log;
    {
      std::lock_guard lock(fleet[i].counters->mutex);
      log = c.log;
    }
    const long rows = log.empty() ? -1 : csv_rows(log);
    const long expected = c.changed + c.bad;
    std::printf("%7zu %7d %7ld %5ld %12ld %9ld\n", i, fleet[i].faults, c.errors.load(), c.lost.load(), expected, rows);
    if (rows != expected || c.errors != c.lost) ok = false;
  }
  const long growth = rss_last - rss_first;
  std::printf("\nafter warm-up (%.0f s): rss %ld..%ld KiB (first %ld, last %ld, growth %ld KiB), fds %d..%d, threads %d..%d\n",
              warm_up_s, rss_min, rss_max, rss_first, rss_last, growth, fd_min, fd_max, thr_min, thr_max);
  // Descriptors move while connections are being re-made; a leak grows without bound instead.
  const bool flat = growth < 16 * 1024 && fd_max - fd_min <= 4 * machines && thr_max - thr_min <= 2 * machines;
  std::printf("memory and descriptors %s; every failure and change %s\n", flat ? "flat" : "NOT FLAT",
              ok ? "logged" : "NOT ALL LOGGED");
  fleet.clear();
  fs::remove_all(logs);
  return flat && ok ? 0 : 1;
}
