// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelmora/sparkplug/broker.hpp"
#include "kelmora/sparkplug/payload.hpp"
#include "kelmora/sparkplug/topic.hpp"

namespace mqtt {
class async_client;
class token;
}

namespace kelmora::sparkplug {

// One machine as the collectors publish it: the device of an edge node, with its latest metrics.
struct BrokerMachine {
  std::string node;
  std::string device;
  bool online = false;  // born and not dead since
  std::map<std::string, Metric> metrics;

  // The metric's value as text ("—" when absent or null).
  std::string text(const std::string& name) const;
};

// What a Sparkplug host knows of one group: every device of every edge node, kept from births, data
// and deaths. Historical data does not change the live view.
class PlantView {
 public:
  void apply(const Topic& topic, const Payload& payload);
  // By node, then device.
  const std::map<std::pair<std::string, std::string>, BrokerMachine>& machines() const { return machines_; }

 private:
  std::map<std::pair<std::string, std::string>, BrokerMachine> machines_;
  std::map<std::string, std::uint64_t> bd_seq_;  // each node's, from its last birth
};

// A subscription to one group on a broker, for a window: messages arrive on the client's thread and
// wait in a queue until take() moves them into the view on the caller's thread. Never publishes.
class BrokerFeed {
 public:
  // Throws kelmora::InvalidArgument for unsafe settings or a bad group; connects in the background.
  BrokerFeed(BrokerSettings settings, std::string group);
  ~BrokerFeed();
  BrokerFeed(const BrokerFeed&) = delete;
  BrokerFeed& operator=(const BrokerFeed&) = delete;

  // Applies what has arrived; returns whether anything did.
  bool take(PlantView& view);
  // "Broker host:port (TLS), group G: connected", "...: connecting", "...: lost, reconnecting" or
  // "...: cannot connect (why), trying again".
  std::string status() const;
  const std::string& group() const { return group_; }

 private:
  struct Shared;
  BrokerSettings settings_;
  std::string group_;
  void _connect();

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<mqtt::async_client> client_;
  std::shared_ptr<mqtt::token> connecting_;
  std::string failure_;
  std::chrono::steady_clock::time_point retry_at_{};
};

}  // namespace kelmora::sparkplug
