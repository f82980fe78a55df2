// SPDX-License-Identifier: Apache-2.0
#include "collector.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>

#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "kelmora/connection/controller_connection.hpp"
#include "kelmora/models/errors.hpp"
#include "kelmora/models/tag_node.hpp"
#include "kelmora/plc/read_only_monitor.hpp"
#include "kelmora/profiles/profile_store.hpp"
#include "kelmora/session/machine_session.hpp"
#include "kelmora/sparkplug/message_buffer.hpp"
#include "kelmora/sparkplug/payload.hpp"
#include "kelmora/sparkplug/topic.hpp"

namespace kelmora::collector {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sparkplug::DataType;
using sparkplug::Metric;
using sparkplug::Payload;
using sparkplug::Scalar;

constexpr auto STEP = 100ms;
constexpr double BACKOFF_INITIAL = 0.5;  // the monitor's back-off, for uploads and the broker too
constexpr double BACKOFF_MAX = 8.0;

double backoff(int failures) {
  double delay = BACKOFF_INITIAL;
  for (int i = 1; i < failures && delay < BACKOFF_MAX; ++i) delay *= 2;
  return std::min(delay, BACKOFF_MAX);
}

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// What the worker threads post to a machine.
struct Event {
  enum Kind { SNAPSHOT, UPLOAD_FAILED, UPDATE, HEALTH, STATUS, MONITOR_ERROR } kind;
  std::uint64_t run = 0;
  session::SnapshotPtr snapshot = {};
  plc::TagUpdate update = {};
  std::uint64_t ms = 0;  // when the update was read
  plc::ConnectionHealth health = {};
  std::string text = {};
};

struct Queue {
  std::mutex mutex;
  std::vector<Event> events;
  void push(Event e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<Event> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

// The latest polled result of one tag, as published.
struct TagReading {
  plc::Value value;
  plc::Quality quality = plc::Quality::BAD;
  std::string error;
  std::uint64_t ms = 0;
};

bool same_content(const Metric& a, const Metric& b) {
  return a.datatype == b.datatype && a.value == b.value && a.properties == b.properties;
}

Metric text_metric(std::string name, std::string value, std::uint64_t ms) {
  return Metric{.name = std::move(name), .timestamp = ms, .datatype = DataType::String, .value = std::move(value)};
}

}  // namespace

struct Collector::Impl {
  struct Machine {
    profiles::MachineProfile profile;
    std::string device;
    std::shared_ptr<Queue> queue = std::make_shared<Queue>();
    session::MachineSession session;
    std::unique_ptr<plc::ReadOnlyMonitor> monitor;
    bool uploading = false;
    int upload_failures = 0;
    Clock::time_point next_upload = Clock::now();
    std::vector<std::string> tags;  // polled, in order
    std::map<std::string, DataType> types;
    std::map<std::string, TagReading> readings;
    // What subscribers were last told (or the buffer holds), by metric name; empty: no baseline yet.
    std::map<std::string, Metric> reported;
    bool born = false;  // DBIRTH sent in the current broker session
  };

  CollectorOptions options;
  std::vector<std::unique_ptr<Machine>> machines;
  sparkplug::MessageBuffer buffer;
  std::unique_ptr<mqtt::async_client> client;
  mqtt::token_ptr connecting;
  std::atomic<bool> lost{false};
  bool connected = false;
  int broker_failures = 0;
  Clock::time_point next_connect = Clock::now();
  std::uint64_t bd_seq = 0;  // of the current (or next) broker session
  std::uint64_t seq = 0;     // the next message's
  std::uint64_t reported_dropped = 0;
  std::mutex commands_mutex;
  std::vector<mqtt::const_message_ptr> commands;

  explicit Impl(CollectorOptions o) : options(std::move(o)), buffer(options.buffer_messages, options.buffer_bytes) {}

  void log(const std::string& line) {
    if (options.log) options.log(line);
    else std::cerr << "kelmora-collector: " << line << std::endl;
  }

  sparkplug::Topic topic(const char* type, const std::string& device = {}) const {
    return {options.group_id, type, options.edge_node_id, device};
  }

  // ---- machines -------------------------------------------------------------------------------

  void start_upload(Machine& m) {
    m.uploading = true;
    std::thread([queue = m.queue, path = m.profile.plc_path] {
      try {
        auto snapshot = std::make_shared<const connection::ControllerSnapshot>(connection::ControllerConnection(path).load_snapshot());
        queue->push(Event{.kind = Event::SNAPSHOT, .snapshot = std::move(snapshot)});
      } catch (const std::exception& error) {
        queue->push(Event{.kind = Event::UPLOAD_FAILED, .text = error.what()});
      } catch (...) {
        queue->push(Event{.kind = Event::UPLOAD_FAILED, .text = "Unknown connection failure."});
      }
    }).detach();
  }

  void start_monitor(Machine& m, session::SnapshotPtr snapshot) {
    m.session.replace_snapshot(std::move(snapshot));
    m.session.set_state_rules(m.profile.state_rules);
    std::vector<std::string> explicit_tags;
    for (const auto& t : {m.profile.running_tag, m.profile.ready_tag})
      if (t && !models::trim(*t).empty()) explicit_tags.emplace_back(models::trim(*t));
    const auto sets = m.session.monitoring_tag_sets(m.profile.tags, m.session.automatic_diagnostic_tags(),
                                                    m.session.rules().tags(), explicit_tags);
    if (sets.polling.empty()) {
      log(m.device + ": no tags to poll (the profile names none and discovery found none); the machine is left out.");
      return;
    }
    m.tags = sets.polling;
    m.types.clear();
    for (const auto& row : m.session.reset_live_rows(sets.polling)) m.types[row.tag] = sparkplug::data_type_for(row.type);
    const std::uint64_t run = m.session.next_run();
    plc::MonitorOptions mo;
    mo.plc_path = m.profile.plc_path;
    mo.tags = sets.polling;
    mo.poll_seconds = std::max(0.1, m.profile.poll_seconds);
    mo.log_directory = options.log_directory;
    auto queue = m.queue;
    mo.on_update = [queue, run](const plc::TagUpdate& u) {
      queue->push(Event{.kind = Event::UPDATE, .run = run, .update = u, .ms = sparkplug::now_ms()});
    };
    mo.on_status = [queue, run](const std::string& t) { queue->push(Event{.kind = Event::STATUS, .run = run, .text = t}); };
    mo.on_error = [queue, run](const std::string& t) { queue->push(Event{.kind = Event::MONITOR_ERROR, .run = run, .text = t}); };
    mo.on_health = [queue, run](const plc::ConnectionHealth& h) { queue->push(Event{.kind = Event::HEALTH, .run = run, .health = h}); };
    m.monitor = std::make_unique<plc::ReadOnlyMonitor>(std::move(mo));
    m.session.run_started(run);
    m.monitor->start();
    log(m.device + ": monitoring " + std::to_string(m.tags.size()) + " tag(s) of " + m.profile.plc_path + " read-only.");
  }

  void drain(Machine& m) {
    for (auto& e : m.queue->take()) {
      switch (e.kind) {
        case Event::SNAPSHOT:
          m.uploading = false;
          m.upload_failures = 0;
          start_monitor(m, std::move(e.snapshot));
          break;
        case Event::UPLOAD_FAILED:
          m.uploading = false;
          ++m.upload_failures;
          m.next_upload = after(backoff(m.upload_failures));
          if (m.upload_failures == 1 || m.upload_failures % 10 == 0)
            log(m.device + ": upload from " + m.profile.plc_path + " failed (attempt " + std::to_string(m.upload_failures) + "): " + e.text);
          break;
        case Event::UPDATE: {
          if (e.run != m.session.current_run()) break;
          m.session.apply_update(e.update);
          auto& r = m.readings[e.update.tag];
          const bool changed = r.ms == 0 || e.update.changed || r.quality != e.update.quality || r.error != e.update.error;
          if (changed) r = TagReading{e.update.value, e.update.quality, e.update.error, e.ms};
          break;
        }
        case Event::HEALTH: {
          const auto report = m.session.apply_health(e.run, e.health);
          if (report.current) log(m.device + ": " + std::string(plc::text(e.health.state)) + ": " + e.health.message);
          break;
        }
        case Event::STATUS:
          m.session.apply_status(e.run, e.text);
          break;
        case Event::MONITOR_ERROR:
          m.session.apply_monitor_error(e.run, e.text);
          break;
      }
    }
    if (!m.monitor && !m.uploading && m.tags.empty() && Clock::now() >= m.next_upload && m.session.snapshot() == nullptr)
      start_upload(m);
  }

  bool online(const Machine& m) const {
    return m.monitor && m.monitor->is_running() && m.session.connection_health().communication_available();
  }

  // Every metric of a machine as it stands, by name.
  std::map<std::string, Metric> metrics(const Machine& m, std::uint64_t now) const {
    std::map<std::string, Metric> out;
    for (const auto& tag : m.tags) {
      const auto type = m.types.count(tag) ? m.types.at(tag) : DataType::String;
      Metric metric{.name = "Tags/" + tag, .datatype = type};
      const auto found = m.readings.find(tag);
      if (found != m.readings.end()) {
        metric.timestamp = found->second.ms;
        if (found->second.quality == plc::Quality::GOOD) metric.value = sparkplug::scalar_for(type, found->second.value);
        metric.properties.push_back({"Quality", {DataType::String, std::string(plc::text(found->second.quality))}});
        if (!found->second.error.empty()) metric.properties.push_back({"Error", {DataType::String, found->second.error}});
      } else {
        metric.timestamp = now;
        metric.properties.push_back({"Quality", {DataType::String, std::string(plc::text(plc::Quality::BAD))}});
      }
      out.emplace(metric.name, std::move(metric));
    }
    const auto& health = m.session.connection_health();
    const bool running = m.monitor && m.monitor->is_running();
    const auto assessment = m.session.assess_state(
        session::MachineSession::communication_available(health, running, m.session.snapshot() != nullptr),
        session::MachineSession::is_monitoring(running, health.state), m.profile.running_tag, m.profile.ready_tag,
        m.session.state_rules());
    auto add = [&](Metric metric) { out.emplace(metric.name, std::move(metric)); };
    add(text_metric("Machine/State", models::upper(monitoring::text(assessment.state)), now));
    add(text_metric("Machine/State Source", session::state_source_text(assessment), now));
    add(text_metric("Connection/Health", models::upper(plc::text(health.state)), now));
    add(text_metric("Connection/Message", health.message, now));
    const auto incidents = m.session.incident_tracker().incidents();
    const auto open = std::count_if(incidents.begin(), incidents.end(), [](const auto& i) { return i->is_open(); });
    add(Metric{.name = "Incidents/Open", .timestamp = now, .datatype = DataType::Int64, .value = static_cast<std::int64_t>(open)});
    Metric first_out = text_metric("Incidents/Latest/First Out Tag", "", now);
    Metric state = text_metric("Incidents/Latest/State", "", now);
    Metric duration{.name = "Incidents/Latest/Duration", .timestamp = now, .datatype = DataType::Double};
    Metric id{.name = "Incidents/Latest/Id", .timestamp = now, .datatype = DataType::Int64};
    if (!incidents.empty()) {
      const auto& latest = *incidents.back();
      id.value = latest.incident_id;
      if (const auto* first = latest.first_event()) first_out.value = first->tag;
      state.value = models::upper(diagnostics::text(latest.state));
      try {
        if (const auto seconds = latest.duration_seconds()) duration.value = *seconds;
      } catch (const std::exception&) {
      }
    } else {
      first_out.value = std::monostate{};
      state.value = std::monostate{};
    }
    add(std::move(first_out));
    add(std::move(state));
    add(std::move(duration));
    add(std::move(id));
    return out;
  }

  // ---- broker ---------------------------------------------------------------------------------

  std::uint64_t next_seq() {
    const auto s = seq;
    seq = (seq + 1) % 256;
    return s;
  }

  bool publish(const sparkplug::Topic& t, const Payload& p, int qos = 0) {
    try {
      client->publish(t.str(), encode(p), qos, false);
      return true;
    } catch (const mqtt::exception& error) {
      log("publishing " + t.type + " failed: " + error.what());
      lost = true;
      return false;
    }
  }

  Payload node_death() const {
    return Payload{.timestamp = sparkplug::now_ms(),
                   .metrics = {Metric{.name = "bdSeq", .timestamp = sparkplug::now_ms(), .datatype = DataType::UInt64, .value = bd_seq}}};
  }

  void publish_node_birth() {
    seq = 0;
    const auto now = sparkplug::now_ms();
    Payload p{.timestamp = now, .seq = next_seq()};
    p.metrics.push_back(Metric{.name = "bdSeq", .timestamp = now, .datatype = DataType::UInt64, .value = bd_seq});
    p.metrics.push_back(Metric{.name = "Node Control/Rebirth", .timestamp = now, .datatype = DataType::Boolean, .value = false});
    p.metrics.push_back(Metric{.name = "Buffer/Dropped Messages", .timestamp = now, .datatype = DataType::UInt64, .value = buffer.dropped()});
    reported_dropped = buffer.dropped();
    publish(topic("NBIRTH"), p);
  }

  void publish_device_birth(Machine& m) {
    const auto now = sparkplug::now_ms();
    m.reported = metrics(m, now);
    Payload p{.timestamp = now, .seq = next_seq()};
    for (const auto& [name, metric] : m.reported) p.metrics.push_back(metric);
    if (publish(topic("DBIRTH", m.device), p)) m.born = true;
  }

  void start_connect() {
    ++broker_failures;
    if (!client) {
      client = std::make_unique<mqtt::async_client>(options.broker.server_uri(), "kelmora-" + options.group_id + "-" + options.edge_node_id,
                                                    mqtt::create_options(MQTTVERSION_3_1_1));
      client->set_connection_lost_handler([this](const std::string&) { lost = true; });
      client->set_message_callback([this](mqtt::const_message_ptr message) {
        std::lock_guard lock(commands_mutex);
        commands.push_back(std::move(message));
      });
    }
    auto co = options.broker.connect_options();
    mqtt::will_options will(topic("NDEATH").str(), encode(node_death()), 1, false);
    co.set_will(std::move(will));
    try {
      connecting = client->connect(co);
    } catch (const mqtt::exception& error) {
      connect_failed(error.what());
    }
  }

  void connect_failed(const std::string& why) {
    connecting.reset();
    bd_seq = (bd_seq + 1) % 256;  // the will of that attempt is spent either way
    next_connect = after(backoff(broker_failures));
    if (broker_failures == 1 || broker_failures % 10 == 0)
      log("cannot reach the broker at " + options.broker.describe() + " (attempt " + std::to_string(broker_failures) + "): " + why);
  }

  void on_connected() {
    connected = true;
    broker_failures = 0;
    log("connected to the broker at " + options.broker.describe() + " (bdSeq " + std::to_string(bd_seq) + ").");
    try {
      client->subscribe(topic("NCMD").str(), 1);
      client->subscribe(sparkplug::Topic{options.group_id, "DCMD", options.edge_node_id, "+"}.str(), 1);
    } catch (const mqtt::exception& error) {
      log("subscribing to commands failed: " + std::string(error.what()));
    }
    births();
    flush_buffer();
  }

  void births() {
    publish_node_birth();
    for (auto& m : machines) {
      m->born = false;
      if (online(*m)) publish_device_birth(*m);
    }
  }

  void flush_buffer() {
    if (buffer.empty()) return;
    std::size_t sent = 0;
    while (!buffer.empty() && connected && !lost) {
      auto message = std::move(buffer.front());
      buffer.pop_front();
      message.payload.seq = next_seq();
      if (!publish(topic("DDATA", message.device), message.payload)) {
        buffer.push_front(std::move(message));
        break;
      }
      ++sent;
    }
    log("sent " + std::to_string(sent) + " buffered data message(s) as historical; " + std::to_string(buffer.size()) + " left.");
  }

  void on_lost() {
    if (connected) log("lost the broker at " + options.broker.describe() + "; buffering data messages.");
    // A failed publish may leave the client thinking it is still connected; the next connect starts clean.
    try {
      if (client && client->is_connected()) client->disconnect()->wait_for(std::chrono::seconds(1));
    } catch (const mqtt::exception&) {
    }
    connected = false;
    lost = false;
    for (auto& m : machines) m->born = false;
    bd_seq = (bd_seq + 1) % 256;
    broker_failures = 1;
    next_connect = after(backoff(broker_failures));
  }

  void broker_step() {
    if (lost) on_lost();
    if (connecting && connecting->is_complete()) {
      auto token = std::exchange(connecting, nullptr);
      try {
        token->wait();
        on_connected();
      } catch (const mqtt::exception& error) {
        connect_failed(error.what());
      }
    }
    if (!connected && !connecting && Clock::now() >= next_connect) start_connect();
    if (connected) handle_commands();
  }

  void handle_commands() {
    std::vector<mqtt::const_message_ptr> taken;
    {
      std::lock_guard lock(commands_mutex);
      taken.swap(commands);
    }
    for (const auto& message : taken) {
      const auto t = sparkplug::parse_topic(message->get_topic());
      if (!t) continue;
      Payload p;
      try {
        p = sparkplug::decode(message->get_payload_str());
      } catch (const std::exception& error) {
        log("refused a " + t->type + " that is not a Sparkplug B payload: " + error.what());
        continue;
      }
      if (t->type == "NCMD") {
        bool rebirth = false;
        for (const auto& metric : p.metrics) {
          if (metric.name == "Node Control/Rebirth" && metric.value == Scalar(true)) {
            rebirth = true;
          } else {
            log("refused node command \"" + metric.name + "\": the collector only obeys \"Node Control/Rebirth\".");
          }
        }
        if (rebirth) {
          log("rebirth requested.");
          births();
        }
      } else if (t->type == "DCMD") {
        std::string names;
        for (const auto& metric : p.metrics) names += (names.empty() ? "" : ", ") + metric.name;
        log("refused device command for " + t->device + " (" + names + "): the collector is read-only and never writes to a controller.");
      }
    }
  }

  // ---- one step -------------------------------------------------------------------------------

  void machine_step(Machine& m) {
    drain(m);
    if (!online(m)) {
      if (m.born && connected) {
        publish(topic("DDEATH", m.device), Payload{.timestamp = sparkplug::now_ms(), .seq = next_seq()});
        log(m.device + ": controller lost; DDEATH published.");
      }
      m.born = false;
      m.reported.clear();
      return;
    }
    if (connected && !m.born) {
      publish_device_birth(m);
      return;
    }
    const auto now = sparkplug::now_ms();
    auto current = metrics(m, now);
    if (m.reported.empty()) {
      m.reported = std::move(current);  // the baseline while the broker is away
      return;
    }
    Payload p{.timestamp = now};
    for (auto& [name, metric] : current) {
      auto found = m.reported.find(name);
      if (found != m.reported.end() && same_content(found->second, metric)) continue;
      p.metrics.push_back(metric);
      m.reported[name] = std::move(metric);
    }
    if (p.metrics.empty()) return;
    if (connected && m.born) {
      p.seq = next_seq();
      if (publish(topic("DDATA", m.device), p)) return;
      p.seq.reset();  // not sent: it waits in the buffer like any other
    }
    for (auto& metric : p.metrics) metric.is_historical = true;
    const std::size_t bytes = encode(p).size();
    const std::size_t dropped = buffer.push({m.device, std::move(p), bytes});
    if (dropped > 0)
      log("buffer full (" + std::to_string(buffer.max_messages()) + " messages, " + std::to_string(buffer.max_bytes()) +
          " bytes): dropped the oldest " + std::to_string(dropped) + " message(s), " + std::to_string(buffer.dropped()) + " in all.");
  }

  void step() {
    broker_step();
    for (auto& m : machines) machine_step(*m);
    if (connected && buffer.dropped() != reported_dropped) {
      reported_dropped = buffer.dropped();
      const auto now = sparkplug::now_ms();
      publish(topic("NDATA"), Payload{.timestamp = now, .seq = next_seq(),
                                      .metrics = {Metric{.name = "Buffer/Dropped Messages", .timestamp = now,
                                                         .datatype = DataType::UInt64, .value = reported_dropped}}});
    }
  }

  void shutdown() {
    for (auto& m : machines)
      if (m->monitor) m->monitor->stop(0.0);
    for (auto& m : machines)
      if (m->monitor) m->monitor->stop(5.0);
    if (client && connected) {
      // A clean disconnect sends no will, so the node's death is published by hand.
      publish(topic("NDEATH"), node_death(), 1);
      try {
        client->disconnect()->wait_for(std::chrono::seconds(2));
      } catch (const mqtt::exception&) {
      }
    } else if (client && connecting) {
      try {
        connecting->wait_for(std::chrono::seconds(2));
        client->disconnect()->wait_for(std::chrono::seconds(2));
      } catch (const mqtt::exception&) {
      }
    }
    log("stopped.");
  }
};

void apply_config_file(const std::filesystem::path& file, CollectorOptions& options) {
  sparkplug::apply_broker_config(file, options.broker);
  std::ifstream in(file, std::ios::binary);
  const auto config = nlohmann::json::parse(in);  // already known to parse
  for (const auto& [key, value] : config.items()) {
    if (key == "broker") continue;
    if (key == "log_directory") {
      if (!value.is_string()) throw InvalidArgument("\"log_directory\" in the config file must be a text.");
      // Empty would leave the monitors without a folder to create.
      if (value.get_ref<const std::string&>().empty())
        throw InvalidArgument("\"log_directory\" in the config file must name a folder.");
      options.log_directory = value.get<std::string>();
    } else if (key == "buffer") {
      if (!value.is_object()) throw InvalidArgument("\"buffer\" in the config file must be an object.");
      for (const auto& [k, v] : value.items()) {
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0)
          throw InvalidArgument("\"buffer\" \"" + k + "\" in the config file must be a whole number of 1 or more.");
        if (k == "max_messages") options.buffer_messages = v.get<std::size_t>();
        else if (k == "max_bytes") options.buffer_bytes = v.get<std::size_t>();
        else throw InvalidArgument("Unknown key \"" + k + "\" in the config file's \"buffer\".");
      }
    } else {
      throw InvalidArgument("Unknown key \"" + key + "\" in the config file.");
    }
  }
}

Collector::Collector(CollectorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& o = impl_->options;
  o.broker.check();
  if (!sparkplug::valid_id(o.group_id)) throw InvalidArgument("The group id must be a non-empty name without '/', '+' or '#'.");
  if (!sparkplug::valid_id(o.edge_node_id)) throw InvalidArgument("The edge node id must be a non-empty name without '/', '+' or '#'.");
  if (!std::filesystem::is_directory(o.profiles)) throw InvalidArgument("The profile folder " + o.profiles.string() + " does not exist.");
  profiles::ProfileStore store(o.profiles);
  std::map<std::string, int> devices;
  for (const auto& name : store.list_names()) {
    try {
      auto machine = std::make_unique<Impl::Machine>();
      machine->profile = store.load(name);
      machine->device = sparkplug::topic_safe(machine->profile.name.empty() ? name : machine->profile.name);
      if (const int n = ++devices[machine->device]; n > 1) machine->device += std::string(1, '_').append(std::to_string(n));
      impl_->machines.push_back(std::move(machine));
    } catch (const std::exception& error) {
      impl_->log("profile " + name + " left out: " + error.what());
    }
  }
  if (impl_->machines.empty()) throw InvalidArgument("The profile folder " + o.profiles.string() + " holds no usable machine profile.");
}

Collector::~Collector() = default;

void Collector::run(const std::atomic<bool>& stop) {
  impl_->log("edge node " + impl_->options.group_id + "/" + impl_->options.edge_node_id + " with " +
             std::to_string(impl_->machines.size()) + " machine(s), broker " + impl_->options.broker.describe() + ".");
  while (!stop) {
    const auto next = Clock::now() + STEP;
    impl_->step();
    std::this_thread::sleep_until(next);
  }
  impl_->shutdown();
}

}  // namespace kelmora::collector
