// SPDX-License-Identifier: Apache-2.0
#include "kelmora/sparkplug/plant_view.hpp"

#include <cmath>
#include <random>
#include <sstream>

#include <mqtt/async_client.h>

#include "kelmora/models/errors.hpp"

namespace kelmora::sparkplug {

std::string BrokerMachine::text(const std::string& name) const {
  const auto found = metrics.find(name);
  if (found == metrics.end() || found->second.is_null()) return "—";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "—";
        else if constexpr (std::is_same_v<T, bool>) return v ? "True" : "False";
        else if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          std::ostringstream out;
          out << static_cast<double>(v);
          return out.str();
        } else return std::to_string(v);
      },
      found->second.value);
}

void PlantView::apply(const Topic& topic, const Payload& payload) {
  if (topic.type == "NBIRTH") {
    if (const auto* bd = payload.find("bdSeq"); bd && std::holds_alternative<std::uint64_t>(bd->value))
      bd_seq_[topic.node] = std::get<std::uint64_t>(bd->value);
    return;
  }
  if (topic.type == "NDEATH") {
    // A death from an older session of the node (its will, late) says nothing of the current one.
    const auto* bd = payload.find("bdSeq");
    const auto known = bd_seq_.find(topic.node);
    if (bd && known != bd_seq_.end() && bd->value != Scalar(known->second)) return;
    for (auto& [key, machine] : machines_)
      if (key.first == topic.node) machine.online = false;
    return;
  }
  if (!topic.is_device()) return;
  auto& machine = machines_[{topic.node, topic.device}];
  machine.node = topic.node;
  machine.device = topic.device;
  if (topic.type == "DBIRTH") {
    machine.metrics.clear();
    for (const auto& m : payload.metrics) machine.metrics[m.name] = m;
    machine.online = true;
  } else if (topic.type == "DDATA") {
    for (const auto& m : payload.metrics)
      if (!m.is_historical) machine.metrics[m.name] = m;
  } else if (topic.type == "DDEATH") {
    machine.online = false;
  }
}

struct BrokerFeed::Shared {
  std::mutex mutex;
  std::vector<std::pair<Topic, Payload>> queue;
  bool connected = false;
  bool ever_connected = false;
};

BrokerFeed::BrokerFeed(BrokerSettings settings, std::string group)
    : settings_(std::move(settings)), group_(std::move(group)), shared_(std::make_shared<Shared>()) {
  settings_.check();
  if (!valid_id(group_)) throw InvalidArgument("The group must be a name without '/', '+' or '#'.");
  std::random_device random;
  client_ = std::make_unique<mqtt::async_client>(settings_.server_uri(), "kelmora-ovrin-" + std::to_string(random()),
                                                 mqtt::create_options(MQTTVERSION_3_1_1));
  auto shared = shared_;
  const std::string filter = std::string(NAMESPACE) + "/" + group_ + "/#";
  client_->set_connected_handler([shared, this, filter](const std::string&) {
    {
      std::lock_guard lock(shared->mutex);
      shared->connected = shared->ever_connected = true;
    }
    try {
      client_->subscribe(filter, 0);
    } catch (const mqtt::exception&) {
    }
  });
  client_->set_connection_lost_handler([shared](const std::string&) {
    std::lock_guard lock(shared->mutex);
    shared->connected = false;
  });
  client_->set_message_callback([shared](mqtt::const_message_ptr message) {
    auto topic = parse_topic(message->get_topic());
    if (!topic) return;
    try {
      auto payload = decode(message->get_payload_str());
      std::lock_guard lock(shared->mutex);
      shared->queue.emplace_back(std::move(*topic), std::move(payload));
    } catch (const DecodeError&) {
    }
  });
  _connect();
}

void BrokerFeed::_connect() {
  auto options = settings_.connect_options();
  // Once connected, the client reconnects by itself; a first connect that fails is tried again by take().
  options.set_automatic_reconnect(1, 8);
  try {
    connecting_ = client_->connect(options);
  } catch (const mqtt::exception& error) {
    failure_ = error.what();
    connecting_.reset();
    retry_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  }
}

BrokerFeed::~BrokerFeed() {
  try {
    if (client_->is_connected()) client_->disconnect()->wait_for(std::chrono::seconds(1));
  } catch (const mqtt::exception&) {
  }
}

bool BrokerFeed::take(PlantView& view) {
  std::vector<std::pair<Topic, Payload>> taken;
  bool ever_connected = false;
  {
    std::lock_guard lock(shared_->mutex);
    taken.swap(shared_->queue);
    ever_connected = shared_->ever_connected;
  }
  if (!ever_connected) {
    if (connecting_ && connecting_->is_complete()) {
      try {
        connecting_->wait();
      } catch (const mqtt::exception& error) {
        failure_ = error.what();
        retry_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      }
      connecting_.reset();
    }
    if (!connecting_ && !client_->is_connected() && std::chrono::steady_clock::now() >= retry_at_) _connect();
  }
  for (const auto& [topic, payload] : taken) view.apply(topic, payload);
  return !taken.empty();
}

std::string BrokerFeed::status() const {
  std::lock_guard lock(shared_->mutex);
  std::string state = shared_->connected ? "connected" : shared_->ever_connected ? "lost, reconnecting" : "connecting";
  if (!shared_->ever_connected && !failure_.empty()) state = "cannot connect (" + failure_ + "), trying again";
  return "Broker " + settings_.describe() + ", group " + group_ + ": " + state;
}

}  // namespace kelmora::sparkplug
