// SPDX-License-Identifier: Apache-2.0
// The monitor against the controller simulator over real EtherNet/IP: a healthy run and every kind of
// trouble the simulator can inject; each run must recover by itself and leave exactly the log rows
// its updates call for.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eip/client.hpp"
#include "eip/status.hpp"
#include "kelmora/image/controller_image.hpp"
#include "kelmora/plc/json_connection.hpp"
#include "kelmora/plc/eip_driver.hpp"
#include "kelmora/plc/read_only_monitor.hpp"
#include "plc/monitor_fixture.hpp"
#include "tools/plcsim/simulator.hpp"

namespace kelmora::plc {
namespace {

using plc::testing::Recorder;
using plc::testing::TempFolder;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const char* IMAGE = R"({
  "identity": {"name": "Monitor_Cell", "product_name": "1756-L83E/B", "vendor_id": 1, "device_type": 14,
               "product_code": 166, "revision": "33.11", "serial": 4660, "slot": 0},
  "controller_tags": [
    {"name": "Cycle_Count", "type": "DINT", "value": 0},
    {"name": "Line_Speed", "type": "REAL", "value": 12.5},
    {"name": "Jam_Fault", "type": "BOOL", "value": false}
  ],
  "programs": {"Main": [{"name": "Step", "type": "DINT", "value": 3}]},
  "behaviors": [{"tag": "Cycle_Count", "kind": "counter", "step": 1, "period_s": 0.25}]
})";

const std::vector<std::string> TAGS = {"Cycle_Count", "Line_Speed", "Jam_Fault", "Program:Main.Step"};

// The project's client with a short deadline, so that a stalled reply fails within a test's time (the
// default client waits 5 s).
class SimConnection : public JsonConnection {
 public:
  explicit SimConnection(const std::string& path) : client_(path, options()) {}
  std::optional<nlohmann::ordered_json> json_info() override { return std::nullopt; }
  std::optional<nlohmann::ordered_json> json_tags() override { return std::nullopt; }
  std::optional<nlohmann::ordered_json> json_data_types() override { return std::nullopt; }
  void read_batch(const std::vector<std::string>& names, ReadResults& results) override {
    results.clear();
    for (auto& r : client_.read(names)) results.push_back(ReadResult{to_value(r.value), r.error});
  }
  void close() override { client_.close(); }

 private:
  static eip::ClientOptions options() {
    eip::ClientOptions o;
    o.timeout = std::chrono::milliseconds(1000);
    return o;
  }
  eip::Client client_;
};

DriverFactory sim_factory() {
  return [](const std::string& path, const ConnectOptions&) -> std::unique_ptr<ClientConnection> {
    try {
      return std::make_unique<SimConnection>(path);
    } catch (const eip::Error& error) {
      throw ClientError(error.what());
    }
  };
}

// The rows the log must hold for these updates: a BAD row for every BAD update, a GOOD row for every
// changed good one, nothing for unchanged reads.
std::vector<std::vector<std::string>> rows_for(const std::vector<TagUpdate>& updates) {
  std::vector<std::vector<std::string>> rows{plc::testing::LOG_HEADER};
  for (const auto& u : updates) {
    if (u.quality == plc::Quality::BAD)
      rows.push_back({u.timestamp, u.tag, value_text(u.previous_value.value_or(Value())), "", "False",
                      std::to_string(u.change_count), u.last_change, "BAD", u.error});
    else if (u.changed)
      rows.push_back({u.timestamp, u.tag, u.is_first_read() ? "" : value_text(*u.previous_value), value_text(u.value),
                      "True", std::to_string(u.change_count), u.last_change, "GOOD", ""});
  }
  return rows;
}

class MonitorAgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<plcsim::Simulator>(image::ControllerImage::parse(IMAGE, "monitor_cell"));
    sim->start();
  }
  // The default factory is the one the program uses; the short-deadline one is for stalled replies.
  void make_monitor(DriverFactory factory = default_driver_factory()) {
    MonitorOptions options = plc::testing::monitor_options({TAGS, folder.path()}, recorder, script);
    options.plc_path = sim->path();
    options.driver_factory = std::move(factory);
    monitor = std::make_unique<ReadOnlyMonitor>(std::move(options));
  }
  void TearDown() override {
    if (monitor) {
      monitor->stop(5.0);
      recorder->wait_stopped();
    }
    sim->stop();
  }

  std::size_t status_count() {
    std::lock_guard lock(recorder->mutex);
    return recorder->statuses.size();
  }
  // Waits for `status` to be reported after the first `from` statuses.
  bool wait_status_after(std::size_t from, const std::string& prefix) {
    return recorder->wait_for([&](const Recorder& r) {
      for (std::size_t i = from; i < r.statuses.size(); ++i)
        if (r.statuses[i].rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  bool wait_connected_after(std::size_t from) { return wait_status_after(from, "READ-ONLY connected to "); }
  // Good reads flow again: a full cycle of GOOD updates after the first `from` updates.
  bool wait_good_cycle_after(std::size_t from) {
    return recorder->wait_for([&](const Recorder& r) {
      std::size_t good = 0;
      for (std::size_t i = from; i < r.updates.size(); ++i) good = r.updates[i].quality == plc::Quality::GOOD ? good + 1 : 0;
      return good >= TAGS.size();
    });
  }
  std::size_t update_count() {
    std::lock_guard lock(recorder->mutex);
    return recorder->updates.size();
  }
  void stop_and_check_log() {
    ASSERT_TRUE(monitor->stop(5.0));
    ASSERT_TRUE(recorder->wait_stopped());
    const auto files = recorder->copy(recorder->log_files);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(plc::testing::parse_csv(plc::testing::read_file(files[0])), rows_for(recorder->copy(recorder->updates)));
  }

  TempFolder folder;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<plc::testing::Script> script = std::make_shared<plc::testing::Script>();
  std::unique_ptr<plcsim::Simulator> sim;
  std::unique_ptr<ReadOnlyMonitor> monitor;
};

TEST_F(MonitorAgainstSimulator, CleanRunSeesFirstReadsUnchangedReadsAndChanges) {
  make_monitor();
  monitor->start();
  // The counter moves every 0.25 s: wait for two of its changes.
  ASSERT_TRUE(recorder->wait_for([](const Recorder& r) {
    for (const auto& u : r.updates)
      if (u.tag == "Cycle_Count" && u.change_count >= 2) return true;
    return false;
  }));
  stop_and_check_log();
  const auto updates = recorder->copy(recorder->updates);
  ASSERT_GE(updates.size(), 8u);
  EXPECT_TRUE(updates[1].is_first_read());
  EXPECT_EQ(updates[1].value, Value(12.5));
  EXPECT_EQ(updates[3].tag, "Program:Main.Step");
  EXPECT_EQ(updates[3].value, Value(3));
  EXPECT_EQ(updates[5].tag, "Line_Speed");  // second cycle: unchanged
  EXPECT_FALSE(updates[5].changed);
  EXPECT_EQ(updates[5].previous_value, Value(12.5));
  for (const auto& u : updates) EXPECT_EQ(u.quality, plc::Quality::GOOD) << u.tag;
  EXPECT_TRUE(recorder->copy(recorder->errors).empty());
  EXPECT_THAT(recorder->copy(recorder->statuses),
              Contains("READ-ONLY connected to " + sim->path() + " — polling 4 tag(s) every 0.100 s"));
  // Nothing but reads reached the controller.
  EXPECT_TRUE(sim->record().refused.empty());
}

// The machine window stops its monitor with a 0.2 s wait: a read stalled inside the controller (the
// program's client, whose own deadline is 5 s) is abandoned, so the run ends within that wait, with no
// BAD update or row for the abandoned cycle.
TEST_F(MonitorAgainstSimulator, AStopAbandonsAStalledReadAndEndsTheRunAtOnce) {
  make_monitor();
  monitor->start();
  ASSERT_TRUE(wait_good_cycle_after(0));
  plcsim::Faults stall;
  stall.stall_seconds = 30.0;
  sim->set_faults(stall);
  // Inside a read that will not be answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t updates_before = update_count();
  EXPECT_TRUE(monitor->stop(0.2)) << "the run is still inside its read";
  ASSERT_TRUE(recorder->wait_stopped());
  EXPECT_EQ(update_count(), updates_before);
  EXPECT_TRUE(recorder->copy(recorder->errors).empty());
  sim->clear_faults();
  stop_and_check_log();
}

TEST_F(MonitorAgainstSimulator, SomeTagsFailingDegradeThenRestore) {
  make_monitor();
  monitor->start();
  ASSERT_TRUE(wait_connected_after(0));
  ASSERT_TRUE(wait_good_cycle_after(0));
  plcsim::Faults faults;
  faults.tag_errors["Jam_Fault"] = plcsim::TagFault{};
  const std::size_t before = status_count();
  sim->set_faults(faults);
  ASSERT_TRUE(wait_status_after(before, "READ-ONLY connection degraded — 1 of 4 tag(s) reported read errors."));
  const std::size_t degraded = status_count();
  sim->clear_faults();
  ASSERT_TRUE(wait_connected_after(degraded));
  stop_and_check_log();
  const auto updates = recorder->copy(recorder->updates);
  bool saw_bad = false;
  for (const auto& u : updates) {
    if (u.quality != plc::Quality::BAD) continue;
    saw_bad = true;
    EXPECT_EQ(u.tag, "Jam_Fault");
    EXPECT_EQ(u.previous_value, Value(false));
    EXPECT_FALSE(u.error.empty());
  }
  EXPECT_TRUE(saw_bad);
  EXPECT_TRUE(recorder->copy(recorder->errors).empty());  // per-tag errors are not a lost connection
}

TEST_F(MonitorAgainstSimulator, ARefusedReconnectCarriesTheCodesAndSaysWhatToCheck) {
  make_monitor(default_driver_factory());  // the project's driver, as the windows and the tool use it
  monitor->start();
  ASSERT_TRUE(wait_connected_after(0));
  ASSERT_TRUE(wait_good_cycle_after(0));
  const std::size_t statuses_before = status_count();
  const std::size_t errors_before = recorder->copy(recorder->errors).size();
  plcsim::Faults f;
  f.refuse_connections = true;
  sim->set_faults(f);
  sim->restart();
  // The restart drops the connection first; the refusal comes with the next attempt, its error report
  // before its health.
  const auto is_refusal = [](const ConnectionHealth& h) {
    return h.state == ConnectionState::RECONNECTING && h.message.find("Out of connections") != std::string::npos;
  };
  ASSERT_TRUE(recorder->wait_for([&](const Recorder& r) { return std::any_of(r.healths.begin(), r.healths.end(), is_refusal); }));
  ASSERT_TRUE(wait_status_after(statuses_before, "Communication lost: "));

  const std::string failure =
      "The controller refused the connection: Connection failure (extended status 0x0113: Out of connections).";
  const eip::StatusCodes codes{std::nullopt, eip::status::CONNECTION_FAILURE, eip::extended::OUT_OF_CONNECTIONS};
  const auto errors = recorder->copy(recorder->errors);
  ASSERT_GT(errors.size(), errors_before);
  // The error report (the machine window's MONITOR ERROR line, the command-line tool's error line)
  // says what to check; the health message keeps its fixed form.
  const auto reported = std::find_if(errors.begin() + static_cast<std::ptrdiff_t>(errors_before), errors.end(),
                                     [](const std::string& e) { return e.find("Out of connections") != std::string::npos; });
  ASSERT_NE(reported, errors.end());
  EXPECT_EQ(*reported, failure + "\n" + eip::status_advice(codes));
  EXPECT_THAT(*reported, HasSubstr("What to check: Close connections nobody needs"));
  const auto healths = recorder->copy(recorder->healths);
  ASSERT_FALSE(healths.empty());
  const auto refused = std::find_if(healths.begin(), healths.end(), is_refusal);
  ASSERT_NE(refused, healths.end());
  EXPECT_EQ(refused->codes, codes);
  EXPECT_THAT(refused->message, HasSubstr("Communication lost: " + failure + " Retrying in "));

  sim->clear_faults();
  ASSERT_TRUE(wait_connected_after(status_count() - 1));
  stop_and_check_log();
}

TEST_F(MonitorAgainstSimulator, RecoversFromEveryConnectionFault) {
  struct Case {
    std::string name;
    std::function<void(plcsim::Simulator&)> inject;
    std::string error;  // part of the reported error, or empty for any
  };
  const auto faults_of = [](auto change) {
    return [change](plcsim::Simulator& s) {
      plcsim::Faults f;
      change(f);
      s.set_faults(f);
    };
  };
  const std::vector<Case> cases = {
      {"every tag failing", faults_of([](plcsim::Faults& f) {
         for (const auto& t : TAGS) f.tag_errors[t] = plcsim::TagFault{};
       }),
       "Every monitored tag returned a read error."},
      {"socket dropped", faults_of([](plcsim::Faults& f) { f.drop_after_requests = 1; }), ""},
      {"stalled reply", faults_of([](plcsim::Faults& f) { f.stall_seconds = 3.0; }), ""},
      {"malformed bytes", faults_of([](plcsim::Faults& f) { f.malformed_replies = true; }), ""},
      {"restart refusing connections",
       [](plcsim::Simulator& s) {
         plcsim::Faults f;
         f.refuse_connections = true;
         s.set_faults(f);
         s.restart();
       },
       ""},
      {"simulator restart", [](plcsim::Simulator& s) { s.restart(); }, ""},
  };
  make_monitor(sim_factory());
  monitor->start();
  ASSERT_TRUE(wait_connected_after(0));
  ASSERT_TRUE(wait_good_cycle_after(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t statuses_before = status_count();
    const std::size_t errors_before = recorder->copy(recorder->errors).size();
    c.inject(*sim);
    ASSERT_TRUE(wait_status_after(statuses_before, "Communication lost: "));
    sim->clear_faults();
    const std::size_t lost = status_count();
    ASSERT_TRUE(wait_connected_after(lost - 1));
    const std::size_t updates_now = update_count();
    ASSERT_TRUE(wait_good_cycle_after(updates_now));
    const auto errors = recorder->copy(recorder->errors);
    ASSERT_GT(errors.size(), errors_before);
    if (!c.error.empty()) {
      EXPECT_EQ(errors[errors_before], c.error);
    }
    const auto statuses = recorder->copy(recorder->statuses);
    EXPECT_THAT(std::vector<std::string>(statuses.begin() + static_cast<std::ptrdiff_t>(statuses_before), statuses.end()),
                Contains(HasSubstr("Reconnecting read-only to " + sim->path() + " (attempt 1)...")));
  }
  stop_and_check_log();
  EXPECT_TRUE(sim->record().refused.empty());
}

}  // namespace
}  // namespace kelmora::plc
