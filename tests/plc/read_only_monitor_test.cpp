// SPDX-License-Identifier: Apache-2.0
#include "kelmora/plc/read_only_monitor.hpp"

#include <atomic>
#include <cctype>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <csignal>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelmora/models/errors.hpp"
#include "plc/monitor_fixture.hpp"

namespace kelmora::plc {
namespace {

using namespace std::chrono_literals;
using testing::Fail;
using testing::MonitorSetup;
using testing::Recorder;
using testing::Script;
using testing::TempFolder;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

bool is_cycle_timestamp(const std::string& text) {
  if (text.size() != 23) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : i == 19 ? '.' : '0';
    if (expected == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != expected) return false;
  }
  return true;
}

std::vector<ConnectionState> states_of(const std::vector<ConnectionHealth>& healths) {
  std::vector<ConnectionState> states;
  for (const auto& h : healths) states.push_back(h.state);
  return states;
}

// One test's monitor, its fake controller, its recorder and its log folder.
struct Harness {
  TempFolder folder;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<ReadOnlyMonitor> monitor;

  explicit Harness(MonitorSetup setup) {
    if (setup.log_directory.empty()) setup.log_directory = folder.path() / "logs";
    monitor = std::make_unique<ReadOnlyMonitor>(testing::monitor_options(setup, recorder, script));
  }
  ~Harness() {
    if (monitor) {
      monitor->stop(5.0);
      recorder->wait_stopped();
    }
  }
  std::vector<std::vector<std::string>> log_rows() {
    const auto files = recorder->copy(recorder->log_files);
    if (files.size() != 1) {
      ADD_FAILURE() << files.size() << " log files";
      return {};
    }
    return testing::parse_csv(testing::read_file(files[0]));
  }
  void stop_and_wait() {
    EXPECT_TRUE(monitor->stop(5.0));
    EXPECT_TRUE(recorder->wait_stopped());
  }
};

TEST(ConnectionHealth, StateTextsAndAvailability) {
  const std::vector<std::tuple<ConnectionState, std::string, bool>> cases = {
      {ConnectionState::STOPPED, "stopped", false},       {ConnectionState::CONNECTING, "connecting", false},
      {ConnectionState::CONNECTED, "connected", true},    {ConnectionState::DEGRADED, "degraded", true},
      {ConnectionState::RECONNECTING, "reconnecting", false}, {ConnectionState::STOPPING, "stopping", false}};
  for (const auto& [state, name, available] : cases) {
    EXPECT_EQ(text(state), name);
    EXPECT_EQ(parse_connection_state(name), state);
    EXPECT_EQ((ConnectionHealth{state, "x", 0}.communication_available()), available) << name;
  }
  EXPECT_EQ(parse_connection_state("CONNECTED"), std::nullopt);
  EXPECT_EQ(ConnectionHealth{}, (ConnectionHealth{ConnectionState::STOPPED, "Monitoring stopped.", 0}));
  EXPECT_NE((ConnectionHealth{ConnectionState::RECONNECTING, "m", 1}),
            (ConnectionHealth{ConnectionState::RECONNECTING, "m", 2}));
}

TEST(ReadOnlyMonitor, ConstructorRefusesInOrder) {
  struct Case {
    std::string path;
    std::vector<std::string> tags;
    double poll;
    double initial;
    double max;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"  ", {}, NaN, 0, -1, "PLC path cannot be empty."},
      {"1.2.3.4", {"", "  "}, NaN, 0, -1, "At least one tag is required."},
      {"1.2.3.4", {"A"}, 0.09, 0, -1, "Poll interval must be at least 0.1 seconds."},
      {"1.2.3.4", {"A"}, NaN, 0.5, 8, "Poll interval must be at least 0.1 seconds."},
      {"1.2.3.4", {"A"}, INF, 0.5, 8, "Poll interval must be at least 0.1 seconds."},
      {"1.2.3.4", {"A"}, 0.1, 0, -1, "Initial reconnect delay must be greater than 0."},
      {"1.2.3.4", {"A"}, 0.1, -0.5, 8, "Initial reconnect delay must be greater than 0."},
      {"1.2.3.4", {"A"}, 0.1, NaN, 8, "Initial reconnect delay must be greater than 0."},
      {"1.2.3.4", {"A"}, 0.1, 2, 1.5, "Maximum reconnect delay must not be less than the initial delay."},
      {"1.2.3.4", {"A"}, 0.1, 2, NaN, "Maximum reconnect delay must not be less than the initial delay."},
      {"1.2.3.4", {"A"}, 0.1, 2, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.empty() ? "accepted" : c.message);
    auto make = [&] { ReadOnlyMonitor(MonitorOptions{c.path, c.tags, c.poll, "logs", {}, {}, {}, {}, c.initial, c.max, {}, {}}); };
    if (c.message.empty()) {
      EXPECT_NO_THROW(make());
    } else {
      try {
        make();
        ADD_FAILURE() << "accepted";
      } catch (const InvalidArgument& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    }
  }
}

TEST(ReadOnlyMonitor, CleansTagsAndStartsNothing) {
  int opened = 0;
  DriverFactory factory = [&opened](const std::string&, const ConnectOptions&) -> std::unique_ptr<ClientConnection> {
    ++opened;
    throw ClientError("unused");
  };
  ReadOnlyMonitor monitor("  10.0.0.5,1,0 ", {"A", "", " A ", "B", "A"}, 0.1, "logs", {}, {}, {}, {}, 0.5, 8.0,
                          factory);
  EXPECT_EQ(monitor.plc_path(), "10.0.0.5,1,0");
  EXPECT_THAT(monitor.tags(), ElementsAre("A", "B"));
  EXPECT_FALSE(monitor.is_running());
  EXPECT_EQ(monitor.health(), ConnectionHealth{});
  EXPECT_TRUE(monitor.stop());
  EXPECT_EQ(opened, 0);
}

TEST(ReadOnlyMonitor, BackOffDoublesUpToTheMaximum) {
  ReadOnlyMonitor defaults("p", {"A"}, 1.0, "logs", {}, {}, {});
  std::vector<double> delays;
  for (int failures = 1; failures <= 6; ++failures) delays.push_back(defaults.reconnect_delay(failures));
  EXPECT_THAT(delays, ElementsAre(0.5, 1.0, 2.0, 4.0, 8.0, 8.0));
  EXPECT_EQ(defaults.reconnect_delay(100000), 8.0);
  ReadOnlyMonitor custom("p", {"A"}, 1.0, "logs", {}, {}, {}, {}, 0.3, 1.0);
  EXPECT_DOUBLE_EQ(custom.reconnect_delay(2), 0.6);
  EXPECT_EQ(custom.reconnect_delay(3), 1.0);
}

TEST(ReadOnlyMonitor, FirstReadUnchangedReadAndChange) {
  Harness h({{"A", "B"}});
  h.script->push_reads({testing::answers({Value(1), Value(1.5)}), testing::answers({Value(1), Value(1.5)})});
  h.script->steady = testing::answers({Value(2), Value(1.5)});
  h.monitor->start();
  EXPECT_TRUE(h.monitor->is_running());
  ASSERT_TRUE(h.recorder->wait_updates(3));
  // Rows are flushed every cycle: the first cycle's rows are on disk while the run goes on.
  EXPECT_GE(h.log_rows().size(), 3u);
  ASSERT_TRUE(h.recorder->wait_updates(6));
  h.stop_and_wait();
  EXPECT_FALSE(h.monitor->is_running());

  const auto updates = h.recorder->copy(h.recorder->updates);
  const TagUpdate& first = updates[0];
  EXPECT_TRUE(is_cycle_timestamp(first.timestamp)) << first.timestamp;
  EXPECT_EQ(first.tag, "A");
  EXPECT_EQ(first.value, Value(1));
  EXPECT_TRUE(first.is_first_read());
  EXPECT_EQ(first.last_change, first.timestamp);
  EXPECT_EQ(first.change_count, 0);
  EXPECT_EQ(first.quality, plc::Quality::GOOD);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(updates[1].timestamp, first.timestamp);  // one timestamp per cycle

  const TagUpdate& same = updates[2];
  EXPECT_EQ(same.tag, "A");
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.previous_value, Value(1));
  EXPECT_EQ(same.last_change, first.timestamp);
  EXPECT_EQ(same.change_count, 0);

  const TagUpdate& change = updates[4];
  EXPECT_EQ(change.tag, "A");
  EXPECT_TRUE(change.changed);
  EXPECT_EQ(change.value, Value(2));
  EXPECT_EQ(change.previous_value, Value(1));
  EXPECT_EQ(change.change_count, 1);
  EXPECT_EQ(change.last_change, change.timestamp);
  EXPECT_FALSE(updates[5].changed);

  const auto rows = h.log_rows();
  ASSERT_EQ(rows.size(), 4u);  // header, two first reads, one change; unchanged reads write nothing
  EXPECT_EQ(rows[0], testing::LOG_HEADER);
  EXPECT_THAT(rows[1], ElementsAre(first.timestamp, "A", "", "1", "True", "0", first.timestamp, "GOOD", ""));
  EXPECT_THAT(rows[2], ElementsAre(first.timestamp, "B", "", "1.5", "True", "0", first.timestamp, "GOOD", ""));
  EXPECT_THAT(rows[3], ElementsAre(change.timestamp, "A", "1", "2", "True", "1", change.timestamp, "GOOD", ""));

  EXPECT_THAT(h.recorder->copy(h.recorder->statuses),
              ElementsAre("Connecting read-only to 10.0.0.5...",
                          "READ-ONLY connected to 10.0.0.5 — polling 2 tag(s) every 0.100 s", "Stopping monitoring...",
                          "Monitoring stopped."));
  EXPECT_THAT(states_of(h.recorder->copy(h.recorder->healths)),
              ElementsAre(ConnectionState::CONNECTING, ConnectionState::CONNECTED, ConnectionState::STOPPING,
                          ConnectionState::STOPPED));
  EXPECT_EQ(h.monitor->health(), ConnectionHealth{});
  EXPECT_EQ(h.script->connect_count(), 1);
  EXPECT_EQ(h.script->close_count(), 1);
}

TEST(ReadOnlyMonitor, SomeTagsFailingDegradeAndAreRestored) {
  Harness h({{"A", "B", "C"}});
  h.script->push_reads({
      testing::answers({Value(1), Value(2), Value(3)}),
      testing::answers({Value(1), Fail{"Tag not found"}, Value(3)}),
      testing::answers({Value(1), Fail{"Tag not found"}, Value(3)}),
      testing::answers({Value(1), Fail{"Tag not found"}, Fail{"Timeout, 5 s"}}),
  });
  h.script->steady = testing::answers({Value(1), Value(2), Value(3)});
  h.monitor->start();
  ASSERT_TRUE(h.recorder->wait_for([](const Recorder& r) { return r.healths.size() >= 5; }));
  h.stop_and_wait();

  const auto updates = h.recorder->copy(h.recorder->updates);
  const TagUpdate& bad = updates[4];
  EXPECT_EQ(bad.tag, "B");
  EXPECT_EQ(bad.quality, plc::Quality::BAD);
  EXPECT_EQ(bad.error, "Tag not found");
  EXPECT_TRUE(bad.value.is_absent());
  EXPECT_EQ(bad.previous_value, Value(2));
  EXPECT_FALSE(bad.changed);
  // A stretch of bad quality is not a change: B reads 2 again and stays unchanged.
  EXPECT_EQ(updates[13].tag, "B");
  EXPECT_EQ(updates[13].quality, plc::Quality::GOOD);
  EXPECT_FALSE(updates[13].changed);
  EXPECT_EQ(updates[13].change_count, 0);

  const std::string one = "READ-ONLY connection degraded — 1 of 3 tag(s) reported read errors.";
  const std::string two = "READ-ONLY connection degraded — 2 of 3 tag(s) reported read errors.";
  const std::string connected = "READ-ONLY connected to 10.0.0.5 — polling 3 tag(s) every 0.100 s";
  EXPECT_THAT(h.recorder->copy(h.recorder->statuses),
              ElementsAre("Connecting read-only to 10.0.0.5...", connected, one, two, connected,
                          "Stopping monitoring...", "Monitoring stopped."));
  EXPECT_TRUE(h.recorder->copy(h.recorder->errors).empty());
  EXPECT_EQ(h.script->connect_count(), 1);

  const auto rows = h.log_rows();
  ASSERT_EQ(rows.size(), 8u);  // header, 3 first reads, 4 BAD rows
  EXPECT_THAT(rows[4], ElementsAre(bad.timestamp, "B", "2", "", "False", "0", updates[1].timestamp, "BAD",
                                   "Tag not found"));
  EXPECT_EQ(rows[7][1], "C");
  EXPECT_EQ(rows[7][8], "Timeout, 5 s");
}

// Two-digit counts were once shown as "2,5".
TEST(ReadOnlyMonitor, StatusCountsOfTwoDigitsHaveNoSeparator) {
  std::vector<std::string> tags;
  for (int i = 0; i < 25; ++i) tags.push_back(std::string("T").append(std::to_string(i)));
  Harness h({tags});
  std::vector<testing::Answer> first(25, Value(1));
  first[7] = Fail{"Tag not found"};
  h.script->push_reads({testing::answers(first)});
  h.script->steady = testing::all_read(Value(1));
  h.monitor->start();
  ASSERT_TRUE(h.recorder->wait_for([](const Recorder& r) { return r.healths.size() >= 4; }));
  h.stop_and_wait();
  const auto statuses = h.recorder->copy(h.recorder->statuses);
  EXPECT_THAT(statuses, ::testing::Contains("READ-ONLY connected to 10.0.0.5 — polling 25 tag(s) every 0.100 s"));
  EXPECT_THAT(statuses, ::testing::Contains("READ-ONLY connection degraded — 1 of 25 tag(s) reported read errors."));
}

TEST(ReadOnlyMonitor, EveryTagFailingIsOneCommunicationFailure) {
  Harness h({{"A", "B"}});
  h.script->push_reads({testing::answers({Fail{"Path segment error"}, Fail{"Path segment error"}})});
  h.script->steady = testing::all_read(Value(true));
  h.monitor->start();
  ASSERT_TRUE(h.recorder->wait_updates(4));
  h.stop_and_wait();

  const auto updates = h.recorder->copy(h.recorder->updates);
  ASSERT_GE(updates.size(), 4u);
  // BAD once per tag, not again for the failure itself.
  EXPECT_EQ(updates[0].quality, plc::Quality::BAD);
  EXPECT_EQ(updates[1].quality, plc::Quality::BAD);
  EXPECT_FALSE(updates[0].previous_value.has_value());
  EXPECT_EQ(updates[2].quality, plc::Quality::GOOD);
  EXPECT_TRUE(updates[2].is_first_read());
  EXPECT_THAT(h.recorder->copy(h.recorder->errors), ElementsAre("Every monitored tag returned a read error."));
  const auto healths = h.recorder->copy(h.recorder->healths);
  ASSERT_GE(healths.size(), 5u);
  EXPECT_EQ(healths[2], (ConnectionHealth{ConnectionState::RECONNECTING,
                                          "Communication lost: Every monitored tag returned a read error. Retrying "
                                          "in 0.1 s.",
                                          1}));
  EXPECT_EQ(healths[3],
            (ConnectionHealth{ConnectionState::RECONNECTING, "Reconnecting read-only to 10.0.0.5 (attempt 1)...", 1}));
  EXPECT_EQ(healths[4].state, ConnectionState::CONNECTED);
  EXPECT_EQ(h.script->connect_count(), 2);
  EXPECT_EQ(h.script->close_count(), 2);

  const auto rows = h.log_rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_THAT(rows[1], ElementsAre(updates[0].timestamp, "A", "None", "", "False", "0", "", "BAD",
                                   "Path segment error"));
}

TEST(ReadOnlyMonitor, RefusedResponsesFailTheConnection) {
  struct Case {
    std::string name;
    testing::ReadFn read;
    std::string message;
    std::string lost;  // the reconnecting health's message
  };
  const std::vector<Case> cases = {
      // The one answer a driver could still give wrongly; ClientConnection::read refuses it.
      {"count", testing::fixed_response(ReadResults{ReadResult{Value(1)}}),
       "PLC read returned 1 result(s); 2 were expected.",
       "Communication lost: PLC read returned 1 result(s); 2 were expected. Retrying in 0.1 s."},
      {"thrown", testing::throwing(" Connection reset by peer \n"), "Connection reset by peer",
       "Communication lost: Connection reset by peer. Retrying in 0.1 s."},
      {"blank message", testing::throwing("  "), "ClientError",
       "Communication lost: ClientError. Retrying in 0.1 s."},
      {"out of memory", [](const std::vector<std::string>&) -> ReadResults { throw std::bad_alloc(); },
       "Not enough memory to read the tags.", "Communication lost: Not enough memory to read the tags. Retrying in 0.1 s."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({{"A", "B"}});
    h.script->push_reads({c.read});
    h.script->steady = testing::all_read(Value(7));
    h.monitor->start();
    ASSERT_TRUE(h.recorder->wait_updates(4));
    h.stop_and_wait();
    const auto updates = h.recorder->copy(h.recorder->updates);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(updates[i].tag, i == 0 ? "A" : "B");
      EXPECT_EQ(updates[i].quality, plc::Quality::BAD);
      EXPECT_EQ(updates[i].error, c.message);
    }
    EXPECT_EQ(updates[2].quality, plc::Quality::GOOD);
    EXPECT_THAT(h.recorder->copy(h.recorder->errors), ElementsAre(c.message));
    EXPECT_THAT(h.recorder->copy(h.recorder->statuses),
                ::testing::Contains(c.lost));
    EXPECT_EQ(h.script->connect_count(), 2);
  }
}

TEST(ReadOnlyMonitor, ConnectFailuresBackOffAndCountAttempts) {
  Harness h({{"A"}, {}, 0.1, 0.1, 0.2});
  h.script->refuse_always = true;
  h.monitor->start();
  ASSERT_TRUE(h.recorder->wait_for([](const Recorder& r) { return r.healths.size() >= 6; }));
  h.stop_and_wait();
  const auto statuses = h.recorder->copy(h.recorder->statuses);
  ASSERT_GE(statuses.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(statuses.begin(), statuses.begin() + 6),
              ElementsAre("Connecting read-only to 10.0.0.5...", "Communication lost: Connection refused. Retrying in 0.1 s.",
                          "Reconnecting read-only to 10.0.0.5 (attempt 1)...",
                          "Communication lost: Connection refused. Retrying in 0.2 s.",
                          "Reconnecting read-only to 10.0.0.5 (attempt 2)...",
                          "Communication lost: Connection refused. Retrying in 0.2 s."));
  const auto healths = h.recorder->copy(h.recorder->healths);
  EXPECT_EQ(healths[3].reconnect_attempt, 2);
  EXPECT_EQ(healths[5].reconnect_attempt, 3);
  // Each failure reports one BAD update per tag.
  const auto updates = h.recorder->copy(h.recorder->updates);
  ASSERT_GE(updates.size(), 3u);
  for (const auto& u : updates) EXPECT_EQ(u.error, "Connection refused");
}

TEST(ReadOnlyMonitor, StopDuringBackOffEndsTheRunAtOnce) {
  Harness h({{"A"}, {}, 0.1, 30.0, 60.0});
  h.script->refuse_always = true;
  h.monitor->start();
  ASSERT_TRUE(h.recorder->wait_status("Communication lost: Connection refused. Retrying in 30.0 s."));
  EXPECT_TRUE(h.monitor->stop(5.0));  // long before the 30 s of back-off are over
  ASSERT_TRUE(h.recorder->wait_stopped());
  const auto statuses = h.recorder->copy(h.recorder->statuses);
  EXPECT_THAT(std::vector<std::string>(statuses.end() - 2, statuses.end()),
              ElementsAre("Stopping monitoring...", "Monitoring stopped."));
  EXPECT_EQ(h.script->connect_count(), 1);
}

TEST(ReadOnlyMonitor, EveryStartIsANewRun) {
  Harness h({{"A"}, {}, 0.1, 30.0, 60.0});
  h.script->push_reads({testing::all_read(Value(4)), testing::throwing("Connection reset")});
  h.script->steady = testing::all_read(Value(4));
  h.monitor->start();
  h.monitor->start();  // already running: nothing new
  ASSERT_TRUE(h.recorder->wait_status("Communication lost: Connection reset. Retrying in 30.0 s."));
  EXPECT_EQ(h.script->connect_count(), 1);
  h.stop_and_wait();

  const std::size_t first_run_statuses = h.recorder->copy(h.recorder->statuses).size();
  h.monitor->start();
  ASSERT_TRUE(h.recorder->wait_updates(4));
  h.stop_and_wait();
  const auto statuses = h.recorder->copy(h.recorder->statuses);
  // The failures of the last run do not carry over: it connects, not reconnects.
  EXPECT_EQ(statuses.at(first_run_statuses), "Connecting read-only to 10.0.0.5...");
  const auto updates = h.recorder->copy(h.recorder->updates);
  const TagUpdate& again = updates.at(2);  // good, BAD, then the new run's first read
  EXPECT_TRUE(again.is_first_read());
  EXPECT_EQ(again.change_count, 0);
  const auto files = h.recorder->copy(h.recorder->log_files);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0], files[1]);
  EXPECT_EQ(testing::parse_csv(testing::read_file(files[1])).size(), 2u);  // header, first read
}

TEST(ReadOnlyMonitor, StopFromACallbackDoesNotWaitForItself) {
  Harness h({{"A"}});
  h.script->steady = testing::all_read(Value(1));
  auto stop_result = std::make_shared<std::optional<bool>>();
  ReadOnlyMonitor* monitor = h.monitor.get();
  h.recorder->update_hook = [monitor, stop_result](const TagUpdate&) {
    if (!*stop_result) *stop_result = monitor->stop(5.0);
  };
  h.monitor->start();
  ASSERT_TRUE(h.recorder->wait_stopped());
  EXPECT_EQ(*stop_result, false);  // returned at once, still running inside its own callback
  EXPECT_TRUE(h.monitor->stop());
  EXPECT_EQ(h.recorder->copy(h.recorder->updates).size(), 1u);
  EXPECT_THAT(h.recorder->copy(h.recorder->statuses),
              ElementsAre("Connecting read-only to 10.0.0.5...",
                          "READ-ONLY connected to 10.0.0.5 — polling 1 tag(s) every 0.100 s", "Stopping monitoring...",
                          "Monitoring stopped."));
}

TEST(ReadOnlyMonitor, MonitorDestroyedWhileTheClientBlocksEndsOnItsOwnLater) {
  auto recorder = std::make_shared<Recorder>();
  auto script = std::make_shared<Script>();
  TempFolder folder;
  script->push_reads({testing::answers({Value(1)})});
  script->steady = script->blocking(testing::throwing("Receive timed out."));
  auto monitor = std::make_unique<ReadOnlyMonitor>(
      testing::monitor_options({{"A"}, folder.path()}, recorder, script));
  monitor->start();
  ASSERT_TRUE(script->wait_blocked());
  EXPECT_FALSE(monitor->stop());  // gives up after 0.2 s: the thread is inside the client
  EXPECT_TRUE(monitor->is_running());
  monitor.reset();
  EXPECT_NE(recorder->copy(recorder->statuses).back(), "Monitoring stopped.");

  script->open_gate();  // the client call returns with its time-out error
  ASSERT_TRUE(recorder->wait_stopped());
  EXPECT_TRUE(recorder->copy(recorder->errors).empty());  // an error after a stop is not reported
  EXPECT_EQ(recorder->copy(recorder->updates).size(), 1u);
  EXPECT_EQ(script->close_count(), 1);
  const auto files = recorder->copy(recorder->log_files);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(testing::parse_csv(testing::read_file(files[0])).size(), 2u);
}

TEST(ReadOnlyMonitor, LogQuotesFieldsAndEndsRowsWithCrLf) {
  Harness h({{"Station.Message", "Line,2.Speed"}});
  h.script->push_reads({testing::answers({Value("Jam, \"left\" side"), Fail{"Bad path,\r\nsegment \"2\""}})});
  h.script->steady = testing::answers({Value("Clear"), Value(Value::List{Value(1.0), Value(-2)})});
  h.monitor->start();
  ASSERT_TRUE(h.recorder->wait_updates(4));
  h.stop_and_wait();
  const auto updates = h.recorder->copy(h.recorder->updates);
  const std::string t1 = updates[0].timestamp;
  const std::string t2 = updates[2].timestamp;
  const auto text = testing::read_file(h.recorder->copy(h.recorder->log_files)[0]);
  EXPECT_THAT(text, StartsWith("timestamp,tag,previous_value,current_value,changed,change_count,last_change,quality,"
                               "error\r\n"));
  EXPECT_THAT(text, HasSubstr(",\"'Jam, \"\"left\"\" side'\",True,"));
  const auto rows = testing::parse_csv(text);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_THAT(rows[1], ElementsAre(t1, "Station.Message", "", "'Jam, \"left\" side'", "True", "0", t1, "GOOD", ""));
  EXPECT_THAT(rows[2],
              ElementsAre(t1, "Line,2.Speed", "None", "", "False", "0", "", "BAD", "Bad path,\r\nsegment \"2\""));
  EXPECT_THAT(rows[3], ElementsAre(t2, "Station.Message", "'Jam, \"left\" side'", "'Clear'", "True", "1", t2, "GOOD", ""));
  EXPECT_THAT(rows[4], ElementsAre(t2, "Line,2.Speed", "", "[1.0, -2]", "True", "0", t2, "GOOD", ""));
}

TEST(ReadOnlyMonitor, RunsStartedInOneSecondWriteSeparateFiles) {
  TempFolder folder;
  // Files of earlier runs for this second and the next few must stay as they are.
  std::vector<std::filesystem::path> earlier;
  const auto now = std::chrono::system_clock::now();
  for (int s = 0; s < 5; ++s) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char name[64];
    std::strftime(name, sizeof name, "events_%Y%m%d_%H%M%S.csv", &tm);
    earlier.push_back(folder.path() / name);
    std::ofstream(earlier.back(), std::ios::binary) << "earlier run\r\n";
  }
  auto script = std::make_shared<Script>();
  script->steady = testing::all_read(Value(5));
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  ReadOnlyMonitor a(testing::monitor_options({{"A"}, folder.path()}, first, script));
  ReadOnlyMonitor b(testing::monitor_options({{"B"}, folder.path()}, second, script));
  a.start();
  b.start();
  ASSERT_TRUE(first->wait_updates(1));
  ASSERT_TRUE(second->wait_updates(1));
  EXPECT_TRUE(a.stop(5.0));
  EXPECT_TRUE(b.stop(5.0));
  ASSERT_TRUE(first->wait_stopped());
  ASSERT_TRUE(second->wait_stopped());
  const auto path_a = first->copy(first->log_files).at(0);
  const auto path_b = second->copy(second->log_files).at(0);
  EXPECT_NE(path_a, path_b);
  for (const auto& path : {path_a, path_b}) {
    EXPECT_THAT(path.filename().string(), ::testing::AnyOf(::testing::EndsWith("_2.csv"), ::testing::EndsWith("_3.csv")));
    EXPECT_EQ(std::find(earlier.begin(), earlier.end(), path), earlier.end());
  }
  for (const auto& path : earlier) EXPECT_EQ(testing::read_file(path), "earlier run\r\n");
  const auto rows_a = testing::parse_csv(testing::read_file(path_a));
  const auto rows_b = testing::parse_csv(testing::read_file(path_b));
  ASSERT_EQ(rows_a.size(), 2u);
  ASSERT_EQ(rows_b.size(), 2u);
  EXPECT_EQ(rows_a[1][1], "A");
  EXPECT_EQ(rows_b[1][1], "B");
}

TEST(ReadOnlyMonitor, LogFolderThatCannotBeCreatedEndsTheRun) {
  TempFolder folder;
  std::ofstream(folder.path() / "not-a-folder") << "x";
  MonitorSetup setup{{"A"}, folder.path() / "not-a-folder" / "logs"};
  Harness h(setup);
  h.script->steady = testing::all_read(Value(1));
  for (int run = 0; run < 2; ++run) {  // a new run can be started afterwards
    h.monitor->start();
    ASSERT_TRUE(h.recorder->wait_for([run](const Recorder& r) { return r.statuses.size() == std::size_t(run + 1); }));
    EXPECT_TRUE(h.monitor->stop(5.0));
  }
  const auto errors = h.recorder->copy(h.recorder->errors);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], StartsWith("Cannot create the log folder "));
  EXPECT_THAT(h.recorder->copy(h.recorder->statuses), ElementsAre("Monitoring stopped.", "Monitoring stopped."));
  EXPECT_THAT(h.recorder->copy(h.recorder->healths), ElementsAre(ConnectionHealth{}, ConnectionHealth{}));
  EXPECT_EQ(h.script->connect_count(), 0);
  EXPECT_FALSE(h.monitor->is_running());
}

#if defined(__linux__)
// A full disk, as the process file-size limit makes it: the write fails and the run ends.
TEST(ReadOnlyMonitor, LogWriteFailureEndsTheRun) {
  Harness h({{"Counter"}});
  auto cycle = std::make_shared<std::atomic<int>>(0);
  h.script->steady = [cycle](const std::vector<std::string>&) {
    return ReadResults{ReadResult{Value(std::string(200, 'x') + std::to_string((*cycle)++))}};
  };
  rlimit previous{};
  getrlimit(RLIMIT_FSIZE, &previous);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  small.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &small);
  h.monitor->start();
  const bool stopped = h.recorder->wait_stopped();
  setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(h.monitor->stop(5.0));
  const auto errors = h.recorder->copy(h.recorder->errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("Cannot write the poll log file "));
  EXPECT_EQ(h.script->close_count(), h.script->connect_count());
  // What reached the file before the failure is intact.
  const auto text = testing::read_file(h.recorder->copy(h.recorder->log_files).at(0));
  EXPECT_LE(text.size(), 1000u);
  EXPECT_THAT(text, StartsWith("timestamp,tag,"));
}
#endif

TEST(ReadOnlyMonitor, NotANumberCountsAsChangedEveryCycle) {
  Harness h({{"Temp"}});
  h.script->steady = testing::all_read(Value(NaN));
  h.monitor->start();
  ASSERT_TRUE(h.recorder->wait_updates(3));
  h.stop_and_wait();
  const auto updates = h.recorder->copy(h.recorder->updates);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(updates[i].changed) << i;
    EXPECT_EQ(updates[i].change_count, static_cast<std::int64_t>(i));
  }
  const auto rows = h.log_rows();
  ASSERT_GE(rows.size(), 4u);
  EXPECT_THAT(rows[2], ElementsAre(updates[1].timestamp, "Temp", "nan", "nan", "True", "1", updates[1].timestamp,
                                   "GOOD", ""));
}

#if defined(__linux__)
TEST(ReadOnlyMonitor, ThreadCarriesTheMonitorName) {
  Harness h({{"A"}});
  h.script->steady = testing::all_read(Value(1));
  auto name = std::make_shared<std::string>();
  h.recorder->update_hook = [name](const TagUpdate&) {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    *name = buffer;
  };
  h.monitor->start();
  ASSERT_TRUE(h.recorder->wait_updates(1));
  h.stop_and_wait();
  EXPECT_EQ(*name, "KelmoraOvrinRea");
}
#endif

}  // namespace
}  // namespace kelmora::plc
