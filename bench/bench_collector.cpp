// SPDX-License-Identifier: Apache-2.0
// The plant collector under a plant's load: one kelmora-collector (a child process) polling MACHINES
// simulated controllers of TAGS tags each at 1 s, publishing to a Mosquitto broker (a child process) that
// SUBSCRIBERS Sparkplug hosts read. Prints the collector's CPU and memory and the end-to-end latency
// from a value change in a simulator to its DDATA at a subscriber (median and 99th percentile).
//
//   bench_collector [SECONDS=30] [MACHINES=50] [TAGS=200] [SUBSCRIBERS=10] [CHANGING=20]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "../tests/collector/loopback_processes.hpp"
#include "kelmora/image/controller_image.hpp"
#include "kelmora/sparkplug/payload.hpp"
#include "kelmora/sparkplug/topic.hpp"
#include "tools/plcsim/simulator.hpp"

namespace {

using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;

double wall_ms() { return std::chrono::duration<double, std::milli>(WallClock::now().time_since_epoch()).count(); }

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

struct Latencies {
  std::mutex mutex;
  std::vector<double> ms;
  std::vector<double> from_read_ms;  // from the poll that saw the change
  std::atomic<long> messages{0};
  std::atomic<int> births{0};
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 30.0;
  const int machines = argc > 2 ? std::stoi(argv[2]) : 50;
  const int tags = argc > 3 ? std::stoi(argv[3]) : 200;
  const int subscribers = argc > 4 ? std::stoi(argv[4]) : 10;
  const int changing = std::min(tags, argc > 5 ? std::stoi(argv[5]) : 20);
  const auto dir = std::filesystem::temp_directory_path() / ("kelmora-bench-collector-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "profiles");

  // The controllers: TAGS DINTs each; "Probe" counts up once a second (its change instants are known
  // from the simulator's start), CHANGING-1 more count too, the rest stand still.
  std::vector<std::unique_ptr<kelmora::plcsim::Simulator>> sims;
  std::vector<double> started_ms;
  for (int m = 0; m < machines; ++m) {
    nlohmann::json image = {{"identity", {{"name", "Machine" + std::to_string(m)}, {"product_name", "1756-L83E/B"},
                                          {"vendor_id", 1}, {"device_type", 14}, {"product_code", 166},
                                          {"revision", "33.11"}, {"serial", 1000 + m}, {"slot", 0}}}};
    image["controller_tags"] = nlohmann::json::array({{{"name", "Probe"}, {"type", "DINT"}, {"value", 0}}});
    image["behaviors"] = nlohmann::json::array({{{"tag", "Probe"}, {"kind", "counter"}, {"step", 1}, {"period_s", 1.0}}});
    nlohmann::json names = nlohmann::json::array({"Probe"});
    for (int t = 1; t < tags; ++t) {
      const std::string name = "Value_" + std::to_string(t);
      image["controller_tags"].push_back({{"name", name}, {"type", "DINT"}, {"value", t}});
      if (t < changing) image["behaviors"].push_back({{"tag", name}, {"kind", "counter"}, {"step", 1}, {"period_s", 1.0}});
      names.push_back(name);
    }
    auto sim = std::make_unique<kelmora::plcsim::Simulator>(kelmora::image::ControllerImage::parse(image.dump()));
    started_ms.push_back(wall_ms());
    sim->start();
    std::ofstream(dir / "profiles" / ("Machine" + std::to_string(m) + ".json"))
        << nlohmann::json{{"name", "Machine" + std::to_string(m)}, {"plc_path", sim->path()}, {"poll_seconds", 1.0}, {"tags", names}}.dump();
    sims.push_back(std::move(sim));
  }

  kelmora::test::Broker broker("/usr/sbin/mosquitto", kelmora::test::own_loopback(), dir);
  broker.start();
  const std::string uri = broker.uri();

  // Every subscriber times the Probe changes it receives.
  auto latencies = std::make_shared<Latencies>();
  std::atomic<bool> measuring{false};
  std::vector<std::unique_ptr<mqtt::async_client>> clients;
  for (int s = 0; s < subscribers; ++s) {
    auto client = std::make_unique<mqtt::async_client>(uri, "bench-sub-" + std::to_string(s), mqtt::create_options(MQTTVERSION_3_1_1));
    client->set_message_callback([&, latencies](mqtt::const_message_ptr message) {
      const double now = wall_ms();
      const auto topic = kelmora::sparkplug::parse_topic(message->get_topic());
      if (!topic) return;
      if (topic->type == "DBIRTH") ++latencies->births;
      if (topic->type != "DDATA" || !measuring) return;
      ++latencies->messages;
      const auto payload = kelmora::sparkplug::decode(message->get_payload_str());
      const auto* probe = payload.find("Tags/Probe");
      if (!probe || probe->is_historical || probe->is_null()) return;
      const int machine = std::stoi(topic->device.substr(std::string("Machine").size()));
      const double changed = started_ms[static_cast<std::size_t>(machine)] + 1000.0 * static_cast<double>(std::get<std::int64_t>(probe->value));
      std::lock_guard lock(latencies->mutex);
      latencies->ms.push_back(now - changed);
      if (probe->timestamp) latencies->from_read_ms.push_back(now - static_cast<double>(*probe->timestamp));
    });
    client->connect()->wait();
    client->subscribe("spBv1.0/Bench/#", 0)->wait();
    clients.push_back(std::move(client));
  }

  const std::string collector_program = std::string(KELMORA_BINARY_DIR) + "/kelmora-collector";
  std::ofstream(dir / "collector.json") << nlohmann::json{{"log_directory", (dir / "logs").string()}}.dump();
  const double start = wall_ms();
  kelmora::test::Child collector_process({collector_program, "--profiles", (dir / "profiles").string(), "--broker", broker.address(),
                                          "--group-id", "Bench", "--edge-node-id", "Edge1", "--config", (dir / "collector.json").string()},
                                         (dir / "collector.log").string());
  const pid_t collector = collector_process.pid();
  while (latencies->births < machines * subscribers && wall_ms() - start < 120000) std::this_thread::sleep_for(50ms);
  const double ready_s = (wall_ms() - start) / 1000.0;
  std::this_thread::sleep_for(2s);  // settle past the births

  const double cpu_before = cpu_seconds(collector);
  const double t0 = wall_ms();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
  measuring = false;
  const double elapsed_s = (wall_ms() - t0) / 1000.0;
  const double cpu = (cpu_seconds(collector) - cpu_before) / elapsed_s * 100.0;
  const long rss = status_kib(collector, "VmRSS");
  const long hwm = status_kib(collector, "VmHWM");

  std::vector<double> ms;
  std::vector<double> from_read;
  {
    std::lock_guard lock(latencies->mutex);
    ms = latencies->ms;
    from_read = latencies->from_read_ms;
  }
  std::sort(ms.begin(), ms.end());
  std::sort(from_read.begin(), from_read.end());
  auto pct_of = [](const std::vector<double>& v, double p) {
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
  };
  auto pct = [&](double p) { return pct_of(ms, p); };

  collector_process.kill(SIGTERM);
  for (auto& c : clients) c->disconnect()->wait();
  broker.kill();
  for (auto& s : sims) s->stop();

  std::printf("collector: %d machines x %d tags at 1 s (%d changing each second), %d subscribers, %.0f s measured\n",
              machines, tags, changing, subscribers, elapsed_s);
  std::printf("all births at every subscriber after %.1f s\n", ready_s);
  std::printf("collector CPU %.1f %% of one core, RSS %.1f MiB (peak %.1f MiB)\n", cpu, static_cast<double>(rss) / 1024.0,
              static_cast<double>(hwm) / 1024.0);
  std::printf("DDATA received: %ld (%.0f per second over all subscribers)\n", latencies->messages.load(),
              static_cast<double>(latencies->messages.load()) / elapsed_s);
  std::printf("latency change -> subscriber: %zu samples, median %.0f ms, p99 %.0f ms, max %.0f ms\n", ms.size(), pct(0.5), pct(0.99),
              ms.empty() ? 0.0 : ms.back());
  std::printf("  of which from the poll that read it -> subscriber: median %.0f ms, p99 %.0f ms (the rest is the wait for the next 1 s poll)\n",
              pct_of(from_read, 0.5), pct_of(from_read, 0.99));
  std::printf("machine load average (1 min): %.1f\n", load_average());
  std::filesystem::remove_all(dir);
  return 0;
}
