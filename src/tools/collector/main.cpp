// SPDX-License-Identifier: Apache-2.0
// kelmora-collector: polls every machine of a profile folder read-only and publishes it to an MQTT
// broker as one Sparkplug B edge node.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "collector.hpp"
#include "text/wrap_text.hpp"
#include "kelmora/models/errors.hpp"
#include "kelmora/profiles/app_folder.hpp"

namespace {

volatile std::sig_atomic_t interrupted = 0;
extern "C" void on_signal(int) { interrupted = 1; }

constexpr const char* USAGE =
    "Usage: kelmora-collector --profiles DIR --broker HOST:PORT --group-id GROUP --edge-node-id NODE\n"
    "                         [--seconds N] [--config FILE]\n";

constexpr const char* HELP =
    "Polls every machine profile in DIR read-only (upload, automatic diagnostic and state tags, incidents) "
    "and publishes them to the MQTT broker as the Sparkplug B edge node GROUP/NODE, one device per machine. "
    "Runs for --seconds N, or until SIGTERM or SIGINT, which stop it in order. Commands from the broker are "
    "refused, except the node's rebirth; nothing from the broker ever reaches a controller.\n"
    "\n"
    "  --profiles DIR       the folder of machine profiles (one JSON file per machine)\n"
    "  --broker HOST:PORT   the MQTT broker\n"
    "  --group-id GROUP     the Sparkplug group the edge node belongs to\n"
    "  --edge-node-id NODE  the edge node's name\n"
    "  --seconds N          stop after N seconds (default: run until stopped)\n"
    "  --config FILE        a JSON file with the broker's TLS files, user name and password, the buffer limits "
    "and the poll log folder; credentials are read from there only\n"
    "  -h, --help           this text\n"
    "  --version            the program's version\n"
    "\n"
    "Plain TCP is allowed to a broker on this machine only, unless the config file says "
    "\"allow_plain_remote\": true.\n"
    "\n"
    "Exit codes: 0 stopped in order; 2 wrong usage; 4 the profiles or the config file cannot be read, or "
    "another error ended the run.\n";

int usage(const std::string& message) {
  std::cerr << "kelmora-collector: " << message << "\n" << USAGE << "Run 'kelmora-collector --help' for more.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string profiles, broker, group, node, seconds_text, config;
  CLI::App app;
  app.set_help_flag();
  bool help = false, version = false;
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);
  app.add_option("--profiles", profiles);
  app.add_option("--broker", broker);
  app.add_option("--group-id", group);
  app.add_option("--edge-node-id", node);
  app.add_option("--seconds", seconds_text);
  app.add_option("--config", config);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ArgumentMismatch& e) {
    return usage(std::string(e.what()) + ".");
  } catch (const CLI::ParseError& e) {
    return usage(std::string(e.what()) + ".");
  }
  if (help) {
    std::cout << USAGE << "\n" << kelmora::text::wrap_text(HELP) << std::flush;
    return std::cout ? 0 : 4;
  }
  if (version) {
    std::cout << "kelmora-collector " << KELMORA_VERSION << std::endl;
    return std::cout ? 0 : 4;
  }
  if (profiles.empty() || broker.empty() || group.empty() || node.empty())
    return usage("--profiles, --broker, --group-id and --edge-node-id are required.");
  double seconds = 0;
  if (!seconds_text.empty()) {
    try {
      std::size_t used = 0;
      seconds = std::stod(seconds_text, &used);
      if (used != seconds_text.size() || !(seconds > 0)) throw std::invalid_argument("");
    } catch (const std::exception&) {
      return usage("--seconds needs a positive number, not '" + seconds_text + "'.");
    }
  }
  try {
    kelmora::collector::CollectorOptions options;
    options.profiles = profiles;
    options.group_id = group;
    options.edge_node_id = node;
    kelmora::sparkplug::parse_host_port(broker, options.broker);
    if (!config.empty()) kelmora::collector::apply_config_file(config, options);
    // The application folder's "logs", as the desktop program uses it, unless the config file says.
    if (options.log_directory.empty()) options.log_directory = kelmora::profiles::application_folder() / "logs";
    kelmora::collector::Collector collector(std::move(options));

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::atomic<bool> stop{false};
    const auto deadline = seconds > 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000))
                                      : std::chrono::steady_clock::time_point::max();
    // A signal handler may only set a flag; this thread turns it (or the deadline) into the stop.
    std::thread watcher([&] {
      while (!interrupted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop = true;
    });
    collector.run(stop);
    watcher.join();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "kelmora-collector: " << error.what() << "\n";
    return 4;
  }
}
