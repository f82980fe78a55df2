// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelmora/profiles/machine_profile.hpp"
#include "kelmora/sparkplug/broker.hpp"

namespace kelmora::collector {

struct CollectorOptions {
  std::filesystem::path profiles;  // the folder of machine profiles, one device each
  sparkplug::BrokerSettings broker;
  std::string group_id;
  std::string edge_node_id;
  // The data messages kept while the broker is away (in memory), in messages and in encoded bytes.
  std::size_t buffer_messages = 10000;
  std::size_t buffer_bytes = 16u << 20;
  std::filesystem::path log_directory;  // the monitors' CSV poll logs
  // Every log line; empty: standard error.
  std::function<void(const std::string&)> log;
};

// Reads "buffer" ({"max_messages", "max_bytes"}) and "log_directory" of a config file, and its "broker"
// into options.broker. Throws kelmora::InvalidArgument naming what is wrong.
void apply_config_file(const std::filesystem::path& file, CollectorOptions& options);

// One Sparkplug B edge node: one device per machine profile, each polled read-only by its own machine
// session and monitor, published to one MQTT broker. Nothing it receives from the broker reaches a
// controller: the only command it obeys is the node's rebirth.
class Collector {
 public:
  // Throws kelmora::InvalidArgument for unsafe broker settings, bad ids or a folder without profiles.
  explicit Collector(CollectorOptions options);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Runs until `stop` is set (checked every 100 ms), then stops the monitors, publishes the node's
  // death and disconnects.
  void run(const std::atomic<bool>& stop);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelmora::collector
