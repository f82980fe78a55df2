// SPDX-License-Identifier: Apache-2.0
// The collector against a real Mosquitto broker and the simulator, each on a loopback port of its own:
// births before data with consecutive sequence numbers, report by exception, device death and rebirth
// with the controller, nothing lost while the broker is away, and commands that never reach a controller.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <mqtt/async_client.h>

#include "collector/loopback_processes.hpp"
#include "kelmora/models/errors.hpp"
#include "kelmora/image/controller_image.hpp"
#include "reliability/read_allowlist.hpp"
#include "tools/collector/collector.hpp"
#include "tools/plcsim/simulator.hpp"
#include "kelmora/sparkplug/payload.hpp"
#include "kelmora/sparkplug/topic.hpp"

namespace kelmora::collector {
namespace {

using namespace std::chrono_literals;
using sparkplug::Payload;
using test::Broker;
using test::Child;
using test::can_connect;
using test::own_loopback;

struct Received {
  sparkplug::Topic topic;
  Payload payload;
};

// A Sparkplug host of the test's own: everything of the group, decoded, in arrival order.
class Subscriber {
 public:
  Subscriber(const std::string& uri, const std::string& group, mqtt::connect_options options = {})
      : client_(uri, "test-sub-" + std::to_string(::getpid()), mqtt::create_options(MQTTVERSION_3_1_1)), group_(group),
        options_(std::move(options)) {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      auto t = sparkplug::parse_topic(m->get_topic());
      if (!t) return;
      Received r{*t, sparkplug::decode(m->get_payload_str())};
      {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(r));
      }
      changed_.notify_all();
    });
  }
  ~Subscriber() {
    try {
      if (client_.is_connected()) client_.disconnect()->wait_for(2s);
    } catch (const mqtt::exception&) {
    }
  }
  // Connects (again) and subscribes, trying for up to 5 s.
  void connect() {
    for (int i = 0; i < 100; ++i) {
      try {
        client_.connect(options_)->wait_for(2s);
        if (client_.is_connected()) {
          client_.subscribe("spBv1.0/" + group_ + "/#", 1)->wait_for(2s);
          return;
        }
      } catch (const mqtt::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the test subscriber cannot reach the broker");
  }
  void publish(const sparkplug::Topic& t, const Payload& p) { client_.publish(t.str(), sparkplug::encode(p), 1, false)->wait_for(2s); }

  // Waits up to `timeout` for `done` to hold over the messages so far; returns a copy of them.
  std::vector<Received> wait(const std::function<bool(const std::vector<Received>&)>& done, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return done(messages_); });
    return messages_;
  }
  std::vector<Received> all() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mqtt::async_client client_;
  std::string group_;
  mqtt::connect_options options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> messages_;
};

std::size_t count_type(const std::vector<Received>& m, const std::string& type, std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t i = from; i < m.size(); ++i) n += m[i].topic.type == type;
  return n;
}

std::optional<std::int64_t> count_of(const Payload& p) {
  const auto* m = p.find("Tags/Count");
  if (!m || m->is_null()) return std::nullopt;
  return std::get<std::int64_t>(m->value);
}

const char* const IMAGE = R"({
  "identity": {"name": "Cell1", "product_name": "1756-L83E/B", "vendor_id": 1, "device_type": 14,
               "product_code": 166, "revision": "33.11", "serial": 7, "slot": 0},
  "controller_tags": [
    {"name": "Cell_Running", "type": "BOOL", "value": true},
    {"name": "Count", "type": "DINT", "value": 0},
    {"name": "Speed", "type": "REAL", "value": 1.5}
  ],
  "behaviors": [{"tag": "Count", "kind": "counter", "step": 1, "period_s": 0.25}]
})";

class CollectorBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(KELMORA_MOSQUITTO).empty() || !std::filesystem::exists(KELMORA_MOSQUITTO)) GTEST_SKIP() << "no mosquitto";
    dir_ = std::filesystem::temp_directory_path() / ("kelmora-collector-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "profiles");
    image_ = std::make_shared<image::ControllerImage>(image::ControllerImage::parse(IMAGE));
    start_simulator(0);
    std::ofstream(dir_ / "profiles" / "Cell 1.json")
        << R"({"name": "Cell 1", "plc_path": ")" << sim_->path()
        << R"(", "poll_seconds": 0.1, "tags": ["Count", "Speed"], "running_tag": "Cell_Running"})";
    broker_ = std::make_unique<Broker>(KELMORA_MOSQUITTO, own_loopback(), dir_);
    broker_->start();
    subscriber_ = std::make_unique<Subscriber>(broker_->uri(), "Plant");
    subscriber_->connect();
  }
  void TearDown() override {
    stop_collector();
    if (HasFailure())
      for (const auto& line : log_) std::cerr << "collector: " << line << "\n";
    subscriber_.reset();
    broker_.reset();
    if (sim_) sim_->stop();
    std::filesystem::remove_all(dir_);
  }

  void start_simulator(std::uint16_t port) {
    plcsim::SimulatorOptions o;
    o.port = port;
    sim_ = std::make_unique<plcsim::Simulator>(image_, o);
    sim_->start();
  }

  void start_collector(std::size_t buffer_messages = 10000, const std::filesystem::path& config = {}) {
    CollectorOptions o;
    o.profiles = dir_ / "profiles";
    sparkplug::parse_host_port(broker_->address(), o.broker);
    if (!config.empty()) apply_config_file(config, o);
    o.group_id = "Plant";
    o.edge_node_id = "Edge1";
    o.buffer_messages = buffer_messages;
    o.log_directory = dir_ / "logs";
    o.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(line);
    };
    collector_ = std::make_unique<Collector>(std::move(o));
    thread_ = std::thread([this] { collector_->run(stop_); });
  }
  void stop_collector() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    collector_.reset();
  }
  // The lines after the last one that holds `after` (all of them when `after` is empty, none while
  // no line holds it): a line the collector also wrote before the event a test waits on must not count.
  std::vector<std::string> lines_since(const std::string& after) {
    std::lock_guard lock(log_mutex_);
    std::optional<std::size_t> from;
    if (after.empty()) from = 0;
    for (std::size_t i = 0; !after.empty() && i < log_.size(); ++i)
      if (log_[i].find(after) != std::string::npos) from = i + 1;
    if (!from) return {};
    return {log_.begin() + static_cast<std::ptrdiff_t>(*from), log_.end()};
  }
  // The last line that holds `part` after `after`, waiting up to `timeout` for it; empty if none came.
  std::string log_line(const std::string& part, std::chrono::milliseconds timeout = 0ms, const std::string& after = {}) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto lines = lines_since(after);
      for (auto line = lines.rbegin(); line != lines.rend(); ++line)
        if (line->find(part) != std::string::npos) return *line;
      if (std::chrono::steady_clock::now() >= end) return {};
      std::this_thread::sleep_for(20ms);
    }
  }
  bool logged(const std::string& part, std::chrono::milliseconds timeout = 10s, const std::string& after = {}) {
    return !log_line(part, timeout, after).empty();
  }

  std::filesystem::path dir_;
  std::shared_ptr<image::ControllerImage> image_;
  std::unique_ptr<plcsim::Simulator> sim_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Subscriber> subscriber_;
  std::unique_ptr<Collector> collector_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// Sequence numbers count 0-255 over every message of the node after its birth.
void expect_consecutive(const std::vector<Received>& m, std::size_t from) {
  for (std::size_t i = from + 1; i < m.size(); ++i) {
    if (m[i].topic.type == "NDEATH" || m[i].topic.type == "NBIRTH") break;
    ASSERT_TRUE(m[i].payload.seq) << i;
    EXPECT_EQ(*m[i].payload.seq, (*m[i - 1].payload.seq + 1) % 256) << m[i].topic.str();
  }
}

TEST_F(CollectorBroker, BirthsComeFirstAndEveryChangeIsInExactlyOneDdata) {
  start_collector();
  const auto m = subscriber_->wait([](const auto& all) { return count_type(all, "DDATA") >= 6; });
  ASSERT_GE(m.size(), 8u);
  EXPECT_EQ(m[0].topic.str(), "spBv1.0/Plant/NBIRTH/Edge1");
  EXPECT_EQ(m[0].payload.seq, 0u);
  ASSERT_NE(m[0].payload.find("bdSeq"), nullptr);
  ASSERT_NE(m[0].payload.find("Node Control/Rebirth"), nullptr);
  EXPECT_EQ(m[1].topic.str(), "spBv1.0/Plant/DBIRTH/Edge1/Cell 1");
  const Payload& birth = m[1].payload;
  for (const char* name : {"Tags/Count", "Tags/Speed", "Tags/Cell_Running", "Machine/State", "Machine/State Source",
                           "Connection/Health", "Incidents/Open", "Incidents/Latest/First Out Tag",
                           "Incidents/Latest/State", "Incidents/Latest/Duration"})
    EXPECT_NE(birth.find(name), nullptr) << name;
  EXPECT_EQ(birth.find("Tags/Count")->datatype, sparkplug::DataType::Int32);
  EXPECT_EQ(birth.find("Tags/Speed")->datatype, sparkplug::DataType::Float);
  EXPECT_EQ(birth.find("Tags/Speed")->value, sparkplug::Scalar(1.5f));
  EXPECT_EQ(birth.find("Machine/State")->value, sparkplug::Scalar(std::string("RUNNING")));
  expect_consecutive(m, 0);

  std::optional<std::int64_t> last = count_of(birth);
  for (std::size_t i = 2; i < m.size(); ++i) {
    ASSERT_EQ(m[i].topic.type, "DDATA");
    const Payload& p = m[i].payload;
    // Changes polled before the broker was first reached follow the births, marked as history.
    if (p.metrics.at(0).is_historical) continue;
    // Report by exception: the constant tags never come again.
    EXPECT_EQ(p.find("Tags/Speed"), nullptr);
    EXPECT_EQ(p.find("Tags/Cell_Running"), nullptr);
    const auto count = count_of(p);
    ASSERT_TRUE(count) << "a DDATA without the changing tag";
    EXPECT_TRUE(p.find("Tags/Count")->timestamp);
    if (last) {
      EXPECT_GT(*count, *last) << "a value published twice, message " << i << " " << sparkplug::to_json(p).dump();
    }
    last = count;
  }
}

// The simulator runs as a program here, so that stopping it ends every socket it had, as a controller's
// power cut would, and a new one takes the same port.
TEST_F(CollectorBroker, ALostControllerGivesDdeathAndItsReturnADbirth) {
  const std::uint16_t port = sim_->port();
  sim_.reset();
  std::ofstream(dir_ / "image.json") << IMAGE;
  const std::vector<std::string> args = {KELMORA_BINARY_DIR "/kelmora-plcsim", "--image", (dir_ / "image.json").string(),
                                         "--host", "127.0.0.1", "--port", std::to_string(port)};
  auto program = std::make_unique<Child>(args);
  for (int i = 0; i < 100 && !can_connect("127.0.0.1", port); ++i) std::this_thread::sleep_for(50ms);
  start_collector();
  subscriber_->wait([](const auto& all) { return count_type(all, "DDATA") >= 1; });
  program.reset();
  auto m = subscriber_->wait([](const auto& all) { return count_type(all, "DDEATH") >= 1; });
  ASSERT_EQ(count_type(m, "DDEATH"), 1u);
  const std::size_t death = m.size() - 1;
  EXPECT_EQ(m[death].topic.device, "Cell 1");
  program = std::make_unique<Child>(args);
  m = subscriber_->wait([](const auto& all) { return count_type(all, "DBIRTH") >= 2; }, 20s);
  ASSERT_EQ(count_type(m, "DBIRTH"), 2u);
  // Nothing of the device between its death and its new birth.
  for (std::size_t i = death + 1; i < m.size() && m[i].topic.type != "DBIRTH"; ++i) ADD_FAILURE() << m[i].topic.str();
  expect_consecutive(m, 0);
}

TEST_F(CollectorBroker, ABrokerRestartGivesBirthsAgainAndEveryBufferedMessage) {
  start_collector();
  subscriber_->wait([](const auto& all) { return count_type(all, "DDATA") >= 2; });
  broker_->kill();
  ASSERT_TRUE(logged("lost the broker"));
  std::this_thread::sleep_for(1500ms);  // the counter moves on: data for the buffer
  const std::size_t before = subscriber_->all().size();
  broker_->start();
  subscriber_->connect();
  // The line of this reconnection, not of the first connection's own backlog.
  const std::string sent_line = log_line("buffered data message(s) as historical", 20s, "lost the broker");
  ASSERT_FALSE(sent_line.empty());
  const std::size_t sent = std::stoul(sent_line.substr(sent_line.find("sent ") + 5));
  ASSERT_GT(sent, 0u);
  const auto m = subscriber_->wait([&](const auto& all) {
    std::size_t historical = 0;
    for (std::size_t i = before; i < all.size(); ++i)
      historical += all[i].topic.type == "DDATA" && !all[i].payload.metrics.empty() && all[i].payload.metrics[0].is_historical;
    return historical >= sent;
  });
  ASSERT_GT(m.size(), before + 2);
  EXPECT_EQ(m[before].topic.type, "NBIRTH");
  EXPECT_EQ(m[before].payload.seq, 0u);
  EXPECT_NE(m[before].payload.find("bdSeq")->value, m[0].payload.find("bdSeq")->value);
  EXPECT_EQ(m[before + 1].topic.type, "DBIRTH");
  // Then the buffered messages, oldest first, all of them, each marked historical.
  std::optional<std::int64_t> last;
  for (std::size_t i = before + 2; i < before + 2 + sent; ++i) {
    ASSERT_LT(i, m.size());
    ASSERT_EQ(m[i].topic.type, "DDATA");
    for (const auto& metric : m[i].payload.metrics) EXPECT_TRUE(metric.is_historical) << metric.name;
    if (const auto c = count_of(m[i].payload)) {
      if (last) {
        EXPECT_EQ(*c, *last + 1) << "a buffered change lost";
      }
      last = c;
    }
  }
  expect_consecutive(m, before);
}

TEST_F(CollectorBroker, AFullBufferDropsTheOldestAndSaysHowMany) {
  start_collector(2);
  subscriber_->wait([](const auto& all) { return count_type(all, "DDATA") >= 1; });
  broker_->kill();
  // Drops counted while the broker was first being reached do not show that this loss was noticed.
  ASSERT_TRUE(logged("dropped the oldest", 10s, "lost the broker"));
  const std::size_t before = subscriber_->all().size();
  broker_->start();
  subscriber_->connect();
  const auto m = subscriber_->wait([&](const auto& all) { return count_type(all, "NBIRTH", before) >= 1 && all.size() >= before + 4; });
  ASSERT_GE(m.size(), before + 4);
  ASSERT_EQ(m[before].topic.type, "NBIRTH");
  const auto* dropped = m[before].payload.find("Buffer/Dropped Messages");
  ASSERT_NE(dropped, nullptr);
  EXPECT_GT(std::get<std::uint64_t>(dropped->value), 0u);
  EXPECT_TRUE(m[before + 2].payload.metrics[0].is_historical);
  EXPECT_TRUE(m[before + 3].payload.metrics[0].is_historical);
}

TEST_F(CollectorBroker, CommandsNeverReachTheControllerAndRebirthRepublishes) {
  start_collector();
  subscriber_->wait([](const auto& all) { return count_type(all, "DBIRTH") >= 1; });
  sim_->clear_record();
  using sparkplug::DataType;
  using sparkplug::Metric;
  subscriber_->publish({"Plant", "DCMD", "Edge1", "Cell 1"},
                       Payload{.timestamp = sparkplug::now_ms(),
                               .metrics = {Metric{.name = "Tags/Count", .datatype = DataType::Int32, .value = std::int64_t{99}}}});
  subscriber_->publish({"Plant", "NCMD", "Edge1", ""},
                       Payload{.timestamp = sparkplug::now_ms(),
                               .metrics = {Metric{.name = "Node Control/Reboot", .datatype = DataType::Boolean, .value = true}}});
  EXPECT_TRUE(logged("refused device command for Cell 1 (Tags/Count)"));
  EXPECT_TRUE(logged("refused node command \"Node Control/Reboot\""));
  const std::size_t before = subscriber_->all().size();
  subscriber_->publish({"Plant", "NCMD", "Edge1", ""},
                       Payload{.timestamp = sparkplug::now_ms(),
                               .metrics = {Metric{.name = "Node Control/Rebirth", .datatype = DataType::Boolean, .value = true}}});
  const auto m = subscriber_->wait([&](const auto& all) { return count_type(all, "DBIRTH", before) >= 1; });
  ASSERT_EQ(count_type(m, "NBIRTH", before), 1u);
  for (std::size_t i = before; i < m.size(); ++i)
    if (m[i].topic.type == "NBIRTH") {
      EXPECT_EQ(m[i].payload.seq, 0u);
      EXPECT_EQ(m[i + 1].topic.type, "DBIRTH");
    }
  std::this_thread::sleep_for(300ms);
  const auto record = sim_->record();
  EXPECT_GT(record.count(0x4C /* read tag */) + record.count(0x0A /* multiple service packet */), 0u);
  EXPECT_EQ(reliability::outside_allowlist(record), std::vector<std::string>{});
}

// kelmora-cli subscribe prints what a Sparkplug host sees, one JSON object a line.
TEST_F(CollectorBroker, TheCommandLineSubscriberPrintsDecodedMessages) {
  const std::string out = (dir_ / "subscribe.jsonl").string();
  Child cli({KELMORA_BINARY_DIR "/kelmora-cli", "subscribe", broker_->address(), "Plant", "--seconds", "30"}, out);
  std::this_thread::sleep_for(500ms);  // subscribed before the births
  start_collector();
  subscriber_->wait([](const auto& all) { return count_type(all, "DDATA") >= 2; });
  std::vector<nlohmann::json> lines;
  for (int i = 0; i < 50 && lines.size() < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    lines.clear();
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0]["type"], "NBIRTH");
  EXPECT_EQ(lines[0]["payload"]["seq"], 0);
  EXPECT_EQ(lines[1]["type"], "DBIRTH");
  EXPECT_EQ(lines[1]["device"], "Cell 1");
  bool count_seen = false;
  for (const auto& metric : lines[1]["payload"]["metrics"])
    if (metric["name"] == "Tags/Count") count_seen = metric["datatype"] == "Int32" && metric["value"].is_number_integer();
  EXPECT_TRUE(count_seen);
  EXPECT_EQ(lines[2]["type"], "DDATA");
}

// The program itself: SIGTERM and SIGINT stop it in order, with the node's death published.
TEST_F(CollectorBroker, TheProgramStopsInOrderOnSigtermAndSigint) {
  std::ofstream(dir_ / "collector.json") << nlohmann::json{{"log_directory", (dir_ / "logs").string()}}.dump();
  for (const int signal : {SIGTERM, SIGINT}) {
    const std::size_t before = subscriber_->all().size();
    Child program({KELMORA_BINARY_DIR "/kelmora-collector", "--profiles", (dir_ / "profiles").string(), "--broker", broker_->address(),
                   "--group-id", "Plant", "--edge-node-id", "Edge1", "--config", (dir_ / "collector.json").string()});
    ASSERT_EQ(count_type(subscriber_->wait([&](const auto& all) { return count_type(all, "DBIRTH", before) >= 1; }), "DBIRTH", before), 1u);
    EXPECT_EQ(program.stop(signal, 10s), 0) << signal;
    const auto m = subscriber_->wait([&](const auto& all) { return count_type(all, "NDEATH", before) >= 1; }, 5s);
    ASSERT_EQ(count_type(m, "NDEATH", before), 1u) << signal;
    EXPECT_EQ(m.back().topic.type, "NDEATH");
    EXPECT_EQ(m.back().payload.find("bdSeq")->value, m[before].payload.find("bdSeq")->value);
  }
}

// The config file and the command's settings, without a broker: what is wrong is named before anything runs.
TEST(CollectorSettings, ConfigFileAndIdsAreCheckedBeforeAnythingRuns) {
  const auto dir = std::filesystem::temp_directory_path() / ("kelmora-collector-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "profiles");
  std::ofstream(dir / "good.json") << R"({"buffer": {"max_messages": 5, "max_bytes": 4096}, "log_directory": "/tmp/x"})";
  CollectorOptions o;
  apply_config_file(dir / "good.json", o);
  EXPECT_EQ(o.buffer_messages, 5u);
  EXPECT_EQ(o.buffer_bytes, 4096u);
  EXPECT_EQ(o.log_directory, "/tmp/x");
  for (const char* bad : {R"({"buffer": {"max_messages": 0}})", R"({"buffer": {"max_lines": 5}})", R"({"logs": "/tmp"})",
                          R"({"buffer": {"max_bytes": -1}})", R"({"log_directory": ""})", R"([1])", "not json"}) {
    std::ofstream(dir / "bad.json") << bad;
    CollectorOptions b;
    EXPECT_THROW(apply_config_file(dir / "bad.json", b), InvalidArgument) << bad;
  }
  auto options = [&](const std::string& group, const std::string& node) {
    CollectorOptions c;
    c.profiles = dir / "profiles";
    sparkplug::parse_host_port("127.0.0.1:1883", c.broker);
    c.group_id = group;
    c.edge_node_id = node;
    return c;
  };
  EXPECT_THROW(Collector(options("Plant", "Edge1")), InvalidArgument);  // no profile in the folder
  std::ofstream(dir / "profiles" / "M.json") << R"({"name": "M", "plc_path": "127.0.0.1:1", "poll_seconds": 1.0, "tags": ["A"]})";
  EXPECT_THROW(Collector(options("Pl/ant", "Edge1")), InvalidArgument);
  EXPECT_THROW(Collector(options("Plant", "Edge#")), InvalidArgument);
  auto remote = options("Plant", "Edge1");
  sparkplug::parse_host_port("192.0.2.1:1883", remote.broker);
  EXPECT_THROW(Collector(std::move(remote)), InvalidArgument);  // plain TCP off this machine
  EXPECT_NO_THROW(Collector(options("Plant", "Edge1")));
  std::filesystem::remove_all(dir);
}

int shell(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()); }

// TLS with the broker's certificate checked against a CA of the test's own, and a user name and
// password from the config file that no log line shows, right or wrong.
TEST_F(CollectorBroker, TlsWithCredentialsFromTheConfigFileNeverLogged) {
  const std::string host = own_loopback();
  const std::string d = dir_.string();
  ASSERT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout " + d + "/ca.key -out " + d + "/ca.pem"), 0);
  ASSERT_EQ(shell("openssl req -newkey rsa:2048 -nodes -subj /CN=" + host + " -keyout " + d + "/server.key -out " + d + "/server.csr"), 0);
  std::ofstream(dir_ / "san.ext") << "subjectAltName=IP:" << host << "\n";
  ASSERT_EQ(shell("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2 -extfile " +
                  d + "/san.ext -out " + d + "/server.pem"),
            0);
  ASSERT_EQ(shell("mosquitto_passwd -b -c " + d + "/passwd collector 'S3cret-Pa55'"), 0);
  // Mosquitto may run as its own user: the test's files must be readable to it.
  shell("chmod 0644 " + d + "/*");
  shell("chmod 0755 " + d);
  subscriber_.reset();
  broker_ = std::make_unique<Broker>(KELMORA_MOSQUITTO, host, dir_,
                                     "cafile " + d + "/ca.pem\ncertfile " + d + "/server.pem\nkeyfile " + d +
                                         "/server.key\nallow_anonymous false\npassword_file " + d + "/passwd\n");
  broker_->start();
  mqtt::connect_options sub;
  mqtt::ssl_options ssl;
  ssl.set_trust_store(d + "/ca.pem");
  sub.set_ssl(ssl);
  sub.set_user_name("collector");
  sub.set_password("S3cret-Pa55");
  subscriber_ = std::make_unique<Subscriber>(broker_->uri(true), "Plant", sub);
  subscriber_->connect();

  std::ofstream(dir_ / "wrong.json") << R"({"broker": {"tls": true, "ca_file": "ca.pem", "username": "collector", "password": "Wr0ng-Pa55"}})";
  start_collector(10000, dir_ / "wrong.json");
  EXPECT_TRUE(logged("cannot reach the broker"));
  stop_collector();
  stop_ = false;

  std::ofstream(dir_ / "collector.json") << R"({"broker": {"tls": true, "ca_file": "ca.pem", "username": "collector", "password": "S3cret-Pa55"}})";
  start_collector(10000, dir_ / "collector.json");
  const auto m = subscriber_->wait([](const auto& all) { return count_type(all, "DBIRTH") >= 1; });
  EXPECT_EQ(count_type(m, "DBIRTH"), 1u);
  EXPECT_TRUE(logged("(TLS)"));
  std::lock_guard lock(log_mutex_);
  for (const auto& line : log_) {
    EXPECT_EQ(line.find("Pa55"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kelmora::collector
