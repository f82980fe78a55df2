// SPDX-License-Identifier: Apache-2.0
#include <atomic>
#include <chrono>
#include <csignal>
#include <ostream>
#include <random>
#include <string>

#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "command.hpp"
#include "kelmora/sparkplug/broker.hpp"
#include "kelmora/sparkplug/payload.hpp"
#include "kelmora/sparkplug/topic.hpp"

namespace kelmora::cli {
namespace {

using json = nlohmann::ordered_json;

volatile std::sig_atomic_t subscribe_interrupted = 0;
extern "C" void on_subscribe_interrupt(int) { subscribe_interrupted = 1; }

int run_subscribe(const Args& args, std::ostream& out, std::ostream& err) {
  const auto& words = args.positional();
  if (words.size() != 2) throw UsageError("HOST:PORT and GROUP are required");
  sparkplug::BrokerSettings broker;
  sparkplug::parse_host_port(words[0], broker);
  const std::string group = words[1];
  if (!sparkplug::valid_id(group)) throw UsageError("GROUP must be a name without '/', '+' or '#'");
  if (const auto config = args.option("--config")) sparkplug::apply_broker_config(*config, broker);
  broker.check();
  double seconds = 0;
  if (const auto text = args.option("--seconds")) {
    std::size_t used = 0;
    try {
      seconds = std::stod(*text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != text->size() || !(seconds > 0)) throw UsageError("--seconds needs a positive number, not '" + *text + "'");
  }

  std::random_device random;
  mqtt::async_client client(broker.server_uri(), "kelmora-cli-" + std::to_string(random()), mqtt::create_options(MQTTVERSION_3_1_1));
  client.start_consuming();
  client.connect(broker.connect_options())->wait_for(std::chrono::seconds(10));
  if (!client.is_connected()) throw std::runtime_error("Cannot connect to the broker at " + broker.describe() + ".");
  client.subscribe(std::string(sparkplug::NAMESPACE) + "/" + group + "/#", 1)->wait_for(std::chrono::seconds(10));
  err << "kelmora-cli subscribe: listening to " << group << " on " << broker.describe() << ".\n";

  subscribe_interrupted = 0;
  auto previous_int = std::signal(SIGINT, on_subscribe_interrupt);
  auto previous_term = std::signal(SIGTERM, on_subscribe_interrupt);
  const auto deadline = seconds > 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000))
                                    : std::chrono::steady_clock::time_point::max();
  int code = EXIT_OK;
  while (!subscribe_interrupted && std::chrono::steady_clock::now() < deadline) {
    mqtt::const_message_ptr message;
    if (!client.try_consume_message_for(&message, std::chrono::milliseconds(100))) continue;
    if (!message) {
      err << "kelmora-cli subscribe: lost the broker at " << broker.describe() << ".\n";
      code = EXIT_BAD_INPUT;
      break;
    }
    json line;
    line["topic"] = message->get_topic();
    const auto topic = sparkplug::parse_topic(message->get_topic());
    line["type"] = topic ? json(topic->type) : json(nullptr);
    line["node"] = topic ? json(topic->node) : json(nullptr);
    line["device"] = topic && topic->is_device() ? json(topic->device) : json(nullptr);
    try {
      line["payload"] = sparkplug::to_json(sparkplug::decode(message->get_payload_str()));
    } catch (const std::exception& error) {
      line["payload"] = nullptr;
      line["error"] = error.what();
    }
    out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    out.flush();
  }
  std::signal(SIGINT, previous_int == SIG_ERR ? SIG_DFL : previous_int);
  std::signal(SIGTERM, previous_term == SIG_ERR ? SIG_DFL : previous_term);
  try {
    if (client.is_connected()) client.disconnect()->wait_for(std::chrono::seconds(2));
  } catch (const mqtt::exception&) {
  }
  return code;
}

const bool registered = register_command({
    .name = "subscribe",
    .usage = "subscribe HOST:PORT GROUP [--seconds N] [--config FILE]",
    .summary = "Print the Sparkplug B messages of a group from an MQTT broker as JSON lines.",
    .help = "Subscribes to spBv1.0/GROUP/# on the broker at HOST:PORT and prints each message as one JSON\n"
            "object: {\"topic\", \"type\", \"node\", \"device\", \"payload\": {\"timestamp\", \"seq\", \"metrics\": [...]}}.\n"
            "A payload that is not Sparkplug B has \"payload\": null and an \"error\". Runs for --seconds N, or\n"
            "until Ctrl-C or SIGTERM. --config FILE (the collector's JSON config) gives TLS files, user name and\n"
            "password; plain TCP is allowed only to a broker on this machine unless it says otherwise.\n",
    .options = {"--seconds", "--config"},
    .flags = {},
    .run = run_subscribe,
    .positional_allowed = true,
});

}  // namespace
}  // namespace kelmora::cli
